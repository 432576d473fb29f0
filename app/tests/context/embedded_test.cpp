/*
 * Checks EmbeddedFiles, the table of brotli-compressed files built into the program, together with
 * brotli_decompress. get decompresses one entry by exact key and returns nothing when the key is
 * absent or the body does not decode. script_hashes, page_hashes and hashes(page) supply the
 * Content-Security-Policy hash sources. Helpers from support.hpp compress strings, read bytes back
 * as text, and build small tables (OwnedFiles) whose files() yields an EmbeddedFiles, so decoding
 * edge cases can be tested without the built-in table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "context/embedded.hpp"
#include "support.hpp"

using namespace lumarel_lib;
using context_test::ends_with;

namespace {

TEST(EmbeddedFiles, BuiltInTableIsConsistent) {
  auto files = EmbeddedFiles::built_in();
  std::size_t scripts = 0, pages = 0;
  for (const auto& f : files.iterate()) {
    ASSERT_FALSE(f.key.empty());
    EXPECT_EQ(f.key.front(), '/') << f.key;
    EXPECT_EQ(f.key.find('\\'), std::string_view::npos) << f.key;
    // get decompresses the body, so this check proves that every stored entry actually decodes.
    EXPECT_TRUE(files.get(f.key).has_value()) << f.key << " does not decompress";
    scripts += ends_with(f.key, ".js");
    pages += ends_with(f.key, ".html");
  }
  // One hash per script, 53 characters each, in ascending byte order.
  auto hashes = files.script_hashes();
  EXPECT_EQ(hashes.size(), scripts);
  // is_sorted uses string_view's operator<, which compares bytes in order.
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  for (auto h : hashes) {
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_EQ(h.substr(0, 8), "'sha256-");
    EXPECT_EQ(h.substr(51), "='");
  }
  // One entry per page, and per-page hashes only for pages.
  EXPECT_EQ(files.page_hashes().size(), pages);
  for (const auto& p : files.page_hashes()) EXPECT_TRUE(ends_with(p.page, ".html")) << p.page;
}

TEST(EmbeddedFiles, CarriesTheFourPages) {
  auto files = EmbeddedFiles::built_in();
  // A missing page skips the test instead of failing it, and the skip message lists which pages
  // are absent.
  if (auto missing = context_test::missing_pages(files); !missing.empty()) {
    GTEST_SKIP() << "the front end does not build these pages yet: " << missing;
  }
  for (std::string_view page : {"/index.html", "/welcome.html", "/island.html", "/overlay.html"}) {
    auto bytes = files.get(page);
    ASSERT_TRUE(bytes) << page;
    EXPECT_NE(context_test::text(*bytes).find("<script"), std::string::npos) << page;
  }
}

TEST(EmbeddedFiles, LookupsAreExact) {
  auto files = EmbeddedFiles::built_in();
  for (std::string_view key :
       {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/./index.html", ""}) {
    EXPECT_FALSE(files.get(key)) << key;
  }
}

TEST(EmbeddedFiles, HashesAreTheScriptHashesThenThePagesOwn) {
  std::vector<std::string_view> scripts = {"'sha256-a'", "'sha256-b'"};
  std::vector<std::string_view> own = {"'sha256-inline'"};
  // The first page has no hashes of its own and the second has one, so each combining case of
  // hashes() is covered.
  std::vector<PageHashes> pages = {{"/index.html", {}}, {"/welcome.html", own}};
  EmbeddedFiles files({}, scripts, pages);
  EXPECT_EQ(files.hashes("/index.html"), scripts);
  EXPECT_EQ(files.hashes("/welcome.html"),
            (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'", "'sha256-inline'"}));
  // A path with no page entry still gets the shared script hashes.
  EXPECT_EQ(files.hashes("/not-a-page.html"), scripts);
}

TEST(EmbeddedFiles, LargeBodiesRoundTripThroughTheSmallBuffers) {
  // The fixed seed makes the random body the same on every run. Random bytes barely compress, the
  // repeated CSS compresses many times over, and the empty string tests a zero-length body.
  std::mt19937 rng(7);
  std::string noisy(70'000, '\0');
  for (char& c : noisy) c = static_cast<char>(rng());
  std::string repetitive;
  while (repetitive.size() < 300'000) repetitive += "body { margin: 0 } .lm-card { padding: 12px } ";
  for (const std::string& original : {noisy, repetitive, std::string()}) {
    context_test::OwnedFiles owned({{"/f", context_test::brotli(original)}});
    auto got = owned.files().get("/f");
    ASSERT_TRUE(got);
    EXPECT_EQ(context_test::text(*got), original);
    // Every call decompresses afresh into its own buffer.
    auto again = owned.files().get("/f");
    // Different data pointers show that each get call returns a new buffer, not a cached one.
    EXPECT_NE(got->data(), again->data());
  }
}

TEST(EmbeddedFiles, DamagedBodiesCountAsMissing) {
  std::string original(20'000, 'x');
  // Every seventh byte becomes a letter, so the body is not one long run of 'x'.
  for (std::size_t i = 0; i < original.size(); i += 7) original[i] = static_cast<char>('a' + i % 26);
  Bytes good = context_test::brotli(original);
  std::vector<Bytes> damaged;
  // Three damaged forms: a stream missing its last byte, a complete stream followed by three extra
  // bytes, and 12,288 bytes of 0xff. Each must be rejected outright rather than decoded into a
  // partial or padded result.
  damaged.push_back(Bytes(good.begin(), good.begin() + static_cast<long>(good.size() - 1)));
  Bytes extra = good;
  extra.insert(extra.end(), {1, 2, 3});
  damaged.push_back(extra);
  damaged.push_back(Bytes(4096 * 3, 0xff));
  for (const Bytes& body : damaged) EXPECT_FALSE(brotli_decompress(body));
  EXPECT_TRUE(brotli_decompress(good));
}

}  // namespace
