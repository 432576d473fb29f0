// A page's call as the bridge reads it from the text the page posted.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "webshell/app.hpp"

namespace webshell {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A call whose text is exactly `bytes` long: its arguments one string of the rest.
std::string call_of_length(std::size_t bytes) {
  const std::string head = R"({"cmd":"echo","args":")", tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST(BridgeMessage, CallsAreReadAndHostileOnesRefusedWithAReason) {
  const std::string deep_objects = [] {
    std::string text;
    for (int i = 0; i < 60000; ++i) text += "{\"a\":";
    return text + "1" + std::string(60000, '}');
  }();
  const std::string long_key(100000, 'k');
  struct Case {
    const char* what;
    std::string text;
    std::optional<Json> args;      // read: the arguments
    std::string command = "echo";  // read: the command
    const char* error = "";        // refused: a part of the reason
  } cases[] = {
      {"a call", R"({"cmd":"echo","args":{"a":[1,2]}})", Json{{"a", {1, 2}}}},
      {"no arguments", R"({"cmd":"echo"})", Json::object()},
      {"the deepest nesting allowed", R"({"cmd":"echo","args":)" + nested(kBridgeMaxDepth - 1) + "}",
       Json::parse(nested(kBridgeMaxDepth - 1))},
      {"brackets inside a string", R"({"cmd":"echo","args":")" + std::string(60000, '[') + "\"}",
       Json(std::string(60000, '['))},
      {"equal keys in different objects", R"({"cmd":"echo","args":{"a":{"k":1},"b":{"k":2}}})",
       Json{{"a", {{"k", 1}}}, {"b", {{"k", 2}}}}},
      {"one level too deep", R"({"cmd":"echo","args":)" + nested(kBridgeMaxDepth) + "}", std::nullopt, "",
       "nested deeper than 64 levels"},
      {"arrays 60,000 deep", R"({"cmd":"echo","args":)" + nested(60000) + "}", std::nullopt, "",
       "nested deeper than 64 levels"},
      {"objects 60,000 deep", R"({"cmd":"echo","args":)" + deep_objects + "}", std::nullopt, "",
       "nested deeper than 64 levels"},
      {"a preference given twice", R"({"cmd":"set_island_prefs","args":{"prefs":{"width":500,"width":640}}})",
       std::nullopt, "", "the key \"width\" is given twice"},
      {"the command given twice", R"({"cmd":"get_state","cmd":"quit_app"})", std::nullopt, "",
       "the key \"cmd\" is given twice"},
      {"a huge key given twice", "{\"cmd\":\"echo\",\"" + long_key + "\":1,\"" + long_key + "\":2}",
       std::nullopt, "", "is given twice"},
      {"the longest call read", call_of_length(kBridgeMaxBytes),
       Json(std::string(kBridgeMaxBytes - 24, 'x'))},
      {"one byte longer", call_of_length(kBridgeMaxBytes + 1), std::nullopt, "", "longer than 1048576 bytes"},
      {"a command name past any command's", "{\"cmd\":\"" + std::string(100000, 'c') + "\"}", std::nullopt,
       "", "the command name is too long"},
      {"not JSON", "{\"cmd\":", std::nullopt, "", "malformed bridge message"},
      {"not an object", R"(["echo"])", std::nullopt, "", "malformed bridge message"},
      {"no command", R"({"args":{}})", std::nullopt, "", "malformed bridge message"},
      {"a command that is not text", R"({"cmd":7})", std::nullopt, "", "malformed bridge message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_bridge_message(c.text);
    if (c.args) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->command, c.command);
      EXPECT_EQ(read->args, *c.args);
    } else {
      ASSERT_FALSE(read) << read->command;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      EXPECT_EQ(read.error().rfind("malformed bridge message", 0), 0u) << read.error();
      EXPECT_LT(read.error().size(), 200u) << "the reason echoes little of the message";
    }
  }
}

// Past its first few keys an object's keys are looked up in another way; a repeat is found
// wherever its first giving is and however wide the object is.
TEST(BridgeMessage, AKeyGivenTwiceIsRefusedInAnObjectOfAnyWidth) {
  const struct {
    std::size_t keys;    // distinct keys k0, k1, ... in the object
    std::size_t first;   // the key given again ...
    std::size_t repeat;  // ... at this place among them
  } cases[] = {
      {16, 0, 15},  {16, 14, 15}, {17, 0, 16},  {17, 15, 16},    {40, 3, 17},
      {40, 15, 39}, {40, 16, 30}, {40, 25, 26}, {2000, 7, 1999}, {2000, 1500, 1999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.keys) + " keys, k" + std::to_string(c.first) + " again at " +
                 std::to_string(c.repeat));
    std::string text = R"({"cmd":"echo","args":{)";
    for (std::size_t i = 0; i < c.keys; ++i) {
      if (i) text += ',';
      text += "\"k" + std::to_string(i == c.repeat ? c.first : i) + "\":" + std::to_string(i);
    }
    text += "}}";
    const auto read = read_bridge_message(text);
    EXPECT_EQ(read ? std::string("read") : read.error(),
              "malformed bridge message: the key \"k" + std::to_string(c.first) + "\" is given twice");
  }
}

// A text past the bound is refused for its length before anything reads it: what it holds
// (however broken or deep) is never the reason.
TEST(BridgeMessage, ATextPastTheBoundIsRefusedForItsLengthWhateverItHolds) {
  const std::string unclosed = R"({"cmd":")" + std::string(kBridgeMaxBytes, 'x');
  const std::string deep = R"({"cmd":"echo","args":)" + nested(kBridgeMaxBytes / 2) + "}";
  for (const auto* text : {&unclosed, &deep}) {
    SCOPED_TRACE(text->substr(0, 24));
    ASSERT_GT(text->size(), kBridgeMaxBytes);
    const auto read = read_bridge_message(*text);
    EXPECT_EQ(read ? std::string("read") : read.error(),
              "malformed bridge message: longer than 1048576 bytes");
  }
}

// The thread's own CPU time: other work on a busy machine does not add to it.
std::chrono::nanoseconds cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// `count` members from make(i), comma-separated, as the arguments of a call.
template <class Make>
std::string wide_call(const char* open, std::size_t count, Make make, const char* close) {
  std::string text = std::string(R"({"cmd":"echo","args":)") + open;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += make(i);
  }
  return text + close + "}";
}

std::string base36(std::size_t n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n);
  return digits;
}

// The thread's CPU time spent on f().
template <class F>
std::chrono::milliseconds cpu_time_of(F f) {
  const auto start = cpu_time();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(cpu_time() - start);
}

// A page's script can post any text. Wide messages of up to a megabyte are read in linear time
// (a quadratic reading held the program a minute), and longer ones are refused unread. Linear
// here means no slower than the JSON library's own plain reading of the same text, within a
// factor of three and 100 ms: CPU times, so a busy machine weighs on both sides alike, and a
// bound that holds in a sanitizer build, where the library alone takes a second for a megabyte.
TEST(BridgeMessage, WideMessagesAreAnsweredAtOnce) {
  const auto key = [](std::size_t i) { return "\"" + base36(i) + "\""; };
  struct Case {
    const char* what;
    std::string text;
    std::size_t members;     // read: how many the arguments hold
    const char* error = "";  // refused: the reason
  } cases[] = {
      {"100,000 keys",
       wide_call(
           "{", 100000, [&](std::size_t i) { return key(i) + ":0"; }, "}"),
       100000},
      {"100,000 small objects",
       wide_call(
           "[", 100000, [](std::size_t) { return R"({"a":0})"; }, "]"),
       100000},
      {"100,000 keys of empty objects",
       wide_call(
           "{", 100000, [&](std::size_t i) { return key(i) + ":{}"; }, "}"),
       100000},
      {"100,000 keys of 1.09 MB",
       wide_call(
           "{", 100000, [](std::size_t i) { return "\"k" + std::to_string(i) + "\":0"; }, "}"),
       0, "malformed bridge message: longer than 1048576 bytes"},
      {"300,000 small objects",
       wide_call(
           "[", 300000, [](std::size_t) { return R"({"a":0})"; }, "]"),
       0, "malformed bridge message: longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<BridgeMessage> read = platform::unexpected(std::string("unread"));
    const auto spent = cpu_time_of([&] { read = read_bridge_message(c.text); });
    auto library = std::chrono::milliseconds(0);
    if (c.members) {
      ASSERT_LE(c.text.size(), kBridgeMaxBytes);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->args.size(), c.members);
      nlohmann::json plain;
      library = cpu_time_of([&] { plain = nlohmann::json::parse(c.text); });
      EXPECT_EQ(plain["args"].size(), c.members);
    } else {
      ASSERT_GT(c.text.size(), kBridgeMaxBytes);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
    EXPECT_LE(spent.count(), 100 + 3 * library.count()) << c.text.size() << " bytes";
  }
}

// The JSON library stops reading at a NUL byte; the bridge reads the whole message, so a NUL
// anywhere is a stray byte like any other. Escaped, it is a character of a string.
TEST(BridgeMessage, ANulByteAnywhereIsMalformed) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"after a whole call", "{\"cmd\":\"get_state\"}\0{{{{ not json"s},
      {"alone after a whole call", "{\"cmd\":\"get_state\"}\0"s},
      {"before a whole call", "\0{\"cmd\":\"get_state\"}"s},
      {"between two tokens", "{\"cmd\":\0\"get_state\"}"s},
      {"inside the command's name", "{\"cmd\":\"get\0_state\"}"s},
      {"inside a key of the arguments", "{\"cmd\":\"echo\",\"args\":{\"a\0b\":1}}"s},
      {"a NUL alone", "\0"s},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto read = read_bridge_message(c.text);
    if (read) {
      ADD_FAILURE() << "read as a call of " << read->command;
      continue;
    }
    EXPECT_EQ(read.error(), "malformed bridge message");
  }
  auto escaped = read_bridge_message(R"({"cmd":"echo","args":{"text":"a\u0000b"}})");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->args, (Json{{"text", "a\0b"s}}));
}

}  // namespace
}  // namespace webshell
