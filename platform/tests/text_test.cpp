#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace platform::text;

namespace {

struct Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

const std::string R = "\xEF\xBF\xBD";

TEST(Text, Utf8ChecksAndLossyDecoding) {
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xC0\xAF", false, R + R},                      // overlong
      {"\xE0\x80\xAF", false, R + R + R},              // overlong, no valid start
      {"\xED\xA0\x80", false, R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},      // past U+10FFFF
      {"a\xE2\x82", false, "a" + R},                   // truncated: one maximal subpart
      {"\xE2\x82"
       "b",
       false, R + "b"},
      {"\xF0\x9F\x98"
       "x\xFF",
       false, R + "x" + R},
      {"\x80", false, R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_TRUE(is_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Text, TrimTakesTheGivenSet) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim(" \r\n "), "");
  EXPECT_EQ(trim("\va\v"), "a");
  EXPECT_EQ(trim("\va\v", kHtmlSpace), "\va\v");
}

TEST(Text, UnicodeTrimRemovesEveryWhiteSpaceCharacter) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"on\xC2\xA0", "on"},                  // no-break space
      {"\xE3\x80\x80on\xE2\x80\x83", "on"},  // ideographic space, em space
      {"\xE2\x80\xA8 on \xC2\x85", "on"},    // line separator, next line
      {" o n ", "o n"},
      {"\xE2\x80\x8Bon", "\xE2\x80\x8Bon"},  // zero width space is no white space
      {"on\xC3\xA9", "on\xC3\xA9"},
      {"\xC2\xA0\xC2\xA0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

// Window labels are the main users; these are the corners a label table does not reach.
TEST(Text, GlobMatchesWholeTextsAndBacktracksToTheLastStar) {
  const struct {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"*a", "aaa", true},   // the star gives back what the tail needs
      {"a*a", "a", false},   // one character cannot serve both ends
      {"*ab", "aab", true},  // a false start after the star
      {"*ab*", "xaxab", true},
      {"a?", "ab", false},  // no other wildcards
      {"\\*", "*", false},  // and no escapes
      {"caf\xC3\xA9-*", "caf\xC3\xA9-1", true},
      {"*\xA9", "caf\xC3\xA9", true},  // bytes, not characters
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
