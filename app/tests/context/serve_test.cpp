/*
 * Checks request serving. serve(files, csp, url) turns a URL into a key with request_path, falls
 * back to /index.html when the target is missing or does not decode, and sets the content type
 * from content_type_for. It also adds an Access-Control-Allow-Origin header, and for HTML pages a
 * policy from page_policy that carries script hashes and fresh nonces. ctx().serve does the same
 * with the built-in files and the configured policy. check_page_requests runs one table of page
 * requests against any file set, so it is exercised both on the built-in files and on a table read
 * from a fixture directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "context/app_context.hpp"
#include "support.hpp"

using namespace lumarel_lib;
using context_test::ends_with;
using context_test::parse_csp;
using context_test::text;

namespace {

const AppContext& ctx() {
  static const AppContext c = run::inner(EmbeddedFiles::built_in());
  return c;
}

// Builds a request URL by appending path to APP_ORIGIN.
std::string url(std::string_view path) { return std::string(APP_ORIGIN) + std::string(path); }

std::vector<std::string> keys_ending(std::string_view ext) {
  std::vector<std::string> out;
  for (const auto& f : ctx().assets().iterate()) {
    if (ends_with(f.key, ext)) out.emplace_back(f.key);
  }
  return out;
}

// Serves the table of requests from `files`; returns the requests whose page is not there.
std::string check_page_requests(const EmbeddedFiles& files) {
  struct Case {
    std::string url;
    std::string key;
  };
  // An empty path, "/", and any query or fragment all resolve to /index.html. A name without an
  // extension gains ".html", and one trailing slash is dropped. "%2E" and "%2e" decode to a dot.
  // Unknown paths, including missing assets, fall back to /index.html. A foreign origin or a
  // longer host gives no path at all, so it also lands on /index.html.
  const std::vector<Case> cases = {
      {url(""), "/index.html"},
      {url("/"), "/index.html"},
      {url("/?a=1#x"), "/index.html"},
      {url("/index.html?sim=1"), "/index.html"},
      {url("/index.html#top"), "/index.html"},
      {url("/welcome"), "/welcome.html"},
      {url("/welcome/"), "/welcome.html"},
      {url("/island.html"), "/island.html"},
      {url("/island?monitor=1"), "/island.html"},
      {url("/overlay"), "/overlay.html"},
      {url("/overlay%2Ehtml#x"), "/overlay.html"},
      {url("/assets/"), "/index.html"},
      {url("/assets/nope.js"), "/index.html"},
      {url("/index%2Ehtml"), "/index.html"},
      {url("/welcome%2ehtml"), "/welcome.html"},
      {"https://example.com/welcome.html", "/index.html"},  // not our origin: no path at all
      {"lumarel://localhostwelcome", "/index.html"},        // nor is a longer host
      {"lumarel://localhost.example/welcome", "/index.html"},
  };
  std::string waiting;
  for (const Case& c : cases) {
    // A case whose expected page is absent from files is collected rather than failed, so the
    // caller can skip or assert on the list.
    if (!files.get(c.key)) {
      waiting += " " + c.url;
      continue;
    }
    auto r = serve(files, ctx().config().csp, c.url);
    EXPECT_TRUE(r) << c.url << ": " << r.error();
    if (!r) continue;
    EXPECT_EQ(r->key, c.key) << c.url;
    EXPECT_EQ(r->content_type, "text/html") << c.url;
    EXPECT_EQ(text(r->body), text(*files.get(c.key))) << c.url;
    EXPECT_NE(r->header("Content-Security-Policy"), nullptr) << c.url;
    // The lowercase name must find the header as well, so header() lookups ignore case.
    EXPECT_NE(r->header("access-control-allow-origin"), nullptr) << c.url;
    if (auto* origin = r->header("Access-Control-Allow-Origin")) {
      EXPECT_EQ(*origin, "lumarel://localhost");
    }
  }
  return waiting;
}

TEST(Serve, RequestsResolveToTheRightPage) {
  // Cases whose page the front end does not build yet wait for it.
  std::string waiting = check_page_requests(ctx().assets());
  if (!waiting.empty()) GTEST_SKIP() << "waiting for pages the front end does not build yet:" << waiting;
}

TEST(Serve, RequestsResolveToTheRightPageOfTheStandIn) {
  // The small stand-in output has all four pages, so the whole table always runs somewhere.
  std::map<std::string, Bytes> bodies;
  // LUMAREL_SOURCE_DIR is a string literal joined to the path at compile time. Each fixture file
  // becomes a key of "/" plus its relative path in generic form (forward slashes on every
  // platform), and its body is brotli-compressed like the built-in table.
  const std::filesystem::path root = LUMAREL_SOURCE_DIR "/app/tests/fixtures/web-dist";
  for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    bodies["/" + std::filesystem::relative(f.path(), root).generic_string()] = context_test::brotli(content);
  }
  context_test::OwnedFiles owned(std::move(bodies));
  // An empty result means no case waited, so all four pages exist in the fixture and every row
  // ran.
  EXPECT_EQ(check_page_requests(owned.files()), "");
}

TEST(Serve, AssetsCarryTheirTypeAndNoPolicy) {
  // Both font kinds map to the same application/font-woff type.
  const std::vector<std::pair<std::string, std::string>> kinds = {{".js", "text/javascript"},
                                                                  {".css", "text/css"},
                                                                  {".woff2", "application/font-woff"},
                                                                  {".woff", "application/font-woff"}};
  std::size_t seen = 0;
  for (const auto& [ext, type] : kinds) {
    for (const std::string& key : keys_ending(ext)) {
      auto r = ctx().serve(url(key));
      ASSERT_TRUE(r) << key;
      EXPECT_EQ(r->key, key);
      EXPECT_EQ(r->content_type, type) << key;
      // Assets carry no Content-Security-Policy but do carry the same Access-Control-Allow-Origin
      // as pages.
      EXPECT_EQ(r->header("Content-Security-Policy"), nullptr) << key;
      EXPECT_EQ(*r->header("Access-Control-Allow-Origin"), "lumarel://localhost");
      ++seen;
    }
  }
  // The front end has scripts, style sheets and fonts; each kind must have been served.
  EXPECT_FALSE(keys_ending(".js").empty());
  EXPECT_FALSE(keys_ending(".css").empty());
  EXPECT_FALSE(keys_ending(".woff2").empty());
  EXPECT_GT(seen, 0u);
}

TEST(Serve, EveryPageGetsTheConfiguredPolicyWithTheScriptHashes) {
  // parse_csp maps each directive name to its list of sources.
  const auto configured = parse_csp(ctx().config().csp);
  std::vector<std::string> hashes(ctx().assets().script_hashes().begin(),
                                  ctx().assets().script_hashes().end());
  ASSERT_EQ(hashes.size(), keys_ending(".js").size());
  const auto pages = keys_ending(".html");
  ASSERT_FALSE(pages.empty());
  for (const std::string& page : pages) {
    auto r = ctx().serve(url(page));
    ASSERT_TRUE(r) << page;
    auto policy = parse_csp(*r->header("Content-Security-Policy"));
    // Expected script-src: 'self', every script hash, then any page-specific hash not already
    // listed. Both lists are sorted before comparison, so source order is not tested here.
    std::vector<std::string> expected_script = {"'self'"};
    expected_script.insert(expected_script.end(), hashes.begin(), hashes.end());
    for (auto s : ctx().assets().hashes(page)) {
      if (std::find(hashes.begin(), hashes.end(), s) == hashes.end()) expected_script.emplace_back(s);
    }
    std::sort(expected_script.begin(), expected_script.end());
    auto script = policy["script-src"];
    std::sort(script.begin(), script.end());
    EXPECT_EQ(script, expected_script) << page;
    EXPECT_EQ(policy["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"})) << page;
    EXPECT_EQ(policy["default-src"], configured.at("default-src"));
    EXPECT_EQ(policy["font-src"], (std::vector<std::string>{"'self'", "data:"}));
    EXPECT_EQ(policy["img-src"], (std::vector<std::string>{"'self'", "data:"}));
    // The configured policy has no script-src, so each page's policy has exactly one more
    // directive than the configuration.
    EXPECT_EQ(policy.size(), configured.size() + 1) << page;
  }
}

TEST(Serve, ADamagedBodyFallsThroughToTheNextCandidate) {
  auto good = context_test::brotli("<!doctype html><title>panel</title>");
  auto tour = context_test::brotli("<!doctype html><title>tour</title>");
  // Halving the stream cuts off its end, the trailing case adds one zero byte after a complete
  // stream, and the empty case has no bytes at all.
  auto truncated = tour;
  truncated.resize(truncated.size() / 2);
  auto trailing = tour;
  trailing.push_back(0x00);
  const std::vector<std::pair<std::string, Bytes>> damaged = {
      {"garbage", Bytes{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02}},
      {"truncated", truncated},
      {"trailing bytes", trailing},
      {"empty", Bytes{}}};
  for (const auto& [name, body] : damaged) {
    context_test::OwnedFiles owned({{"/index.html", good}, {"/welcome.html", body}});
    auto files = owned.files();
    EXPECT_FALSE(files.get("/welcome.html")) << name;
    // /welcome resolves to /welcome.html, whose body fails to decode, so serve falls through to
    // /index.html instead of returning an error.
    auto r = serve(files, "default-src 'self'", url("/welcome"));
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->key, "/index.html") << name;
    EXPECT_EQ(text(r->body), "<!doctype html><title>panel</title>");
  }
  context_test::OwnedFiles intact({{"/index.html", good}, {"/welcome.html", tour}});
  // With an intact body, /welcome.html is served, and an empty policy string is accepted.
  EXPECT_EQ(serve(intact.files(), "", url("/welcome"))->key, "/welcome.html");
}

TEST(Serve, NothingToServeIsAnError) {
  context_test::OwnedFiles owned({{"/assets/a.js", context_test::brotli("export{}")}});
  // Only a script exists, so there is neither the target nor /index.html to fall back on. The
  // error names the requested path.
  auto r = serve(owned.files(), "", url("/missing"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing"), std::string::npos);
  context_test::OwnedFiles broken({{"/index.html", Bytes{1, 2, 3}}});
  // A damaged /index.html leaves no candidate, so even the root request fails.
  EXPECT_FALSE(serve(broken.files(), "", url("/")));
}

TEST(Serve, RequestPathRule) {
  // request_path strips the origin, query and fragment, removes one leading and one trailing
  // slash, then percent-decodes. Invalid or truncated UTF-8 becomes U+FFFD (EF BF BD), and
  // malformed escapes are kept as text. Because decoding comes after the slash rules, "%2F" leaves
  // a single "/". Any URL not on the exact app host gives "index.html".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lumarel://localhost", "index.html"},
      {"lumarel://localhost/", "index.html"},
      {"lumarel://localhost/?x=/y", "index.html"},
      {"lumarel://localhost/#/a/b", "index.html"},
      {"lumarel://localhost/assets//", "assets/"},  // only one trailing slash goes
      {"lumarel://localhost/a%20b.html", "a b.html"},
      {"lumarel://localhost/%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"lumarel://localhost/bad%FFbyte",
       "bad\xEF\xBF\xBD"
       "byte"},                                                // invalid UTF-8 replaced
      {"lumarel://localhost/half%E2%82", "half\xEF\xBF\xBD"},  // truncated sequence
      {"lumarel://localhost/%zz%4", "%zz%4"},                  // not escapes: kept
      {"lumarel://localhost/%2F", "/"},  // decoded after the slash rules: one "/" is left
      {"file:///etc/passwd", "index.html"},
      // The origin ends where the host ends: a longer host or a port is another origin.
      {"lumarel://localhostwelcome", "index.html"},
      {"lumarel://localhostwelcome.html", "index.html"},
      {"lumarel://localhost.example/welcome", "index.html"},
      {"lumarel://localhost:81/welcome", "index.html"},
      {"lumarel://localhost@evil/welcome", "index.html"},
      {"lumarel://localhost?welcome", "index.html"},
      {"lumarel://localhost#/welcome", "index.html"},
      {"lumarel://localhost/welcome?x", "welcome"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(request_path(in), out) << in;
}

TEST(Serve, ContentTypeSniffsBytesAndFallsBackToTheExtension) {
  // Views a string's bytes as a span of uint8_t without copying.
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // These strings are built with explicit lengths because they contain zero bytes; without the
  // length, the constructor would stop at the first one.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  const std::string woff2("wOF2\0\1\0\0", 8);
  const std::string woff("wOFF\0\1\0\0", 8);
  struct Case {
    std::string path, body, type;
  };
  // Leading HTML markup, even after spaces, wins over the extension, and so do PNG and font
  // signatures. SVG files are never sniffed. Otherwise the extension decides, and an unknown or
  // missing extension defaults to text/html.
  const std::vector<Case> cases = {
      {"index.html", "<!DOCTYPE html><html>", "text/html"},
      {"page.js", "  <html><body>", "text/html"},  // sniffed markup wins over the extension
      {"a.js", "export const a = 1;", "text/javascript"},
      {"a.mjs", "export{}", "text/javascript"},
      {"s.css", "body{margin:0}", "text/css"},
      {"s.less", "@a: 1;", "text/css"},
      {"s.sass", "a\n  b: c", "text/css"},
      {"s.styl", "a b", "text/css"},
      {"d.csv", "a,b", "text/csv"},
      {"d.json", "{\"a\":1}", "application/json"},
      {"d.jsonld", "{}", "application/ld+json"},
      {"d.txt", "hello", "text/plain"},
      {"d.rtf", "{\\rtf1}", "application/rtf"},
      {"d.bin", "abc", "application/octet-stream"},
      {"v.mp4", "abc", "video/mp4"},
      {"i.ico", "abc", "image/vnd.microsoft.icon"},
      {"x.unknown", "hello", "text/html"},
      {"noextension", "hello", "text/html"},
      {"icon.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},  // never sniffed
      {"icon.svg", "<html>", "image/svg+xml"},
      {"feed.xml", "<?xml version=\"1.0\"?>", "text/xml"},
      {"logo.js", png, "image/png"},
      {"f.woff2", woff2, "application/font-woff"},
      {"f.woff", woff, "application/font-woff"},
      {"f.bin", woff2, "application/font-woff"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path, bytes(c.body)), c.type) << c.path;
}

TEST(Serve, PolicyGainsScriptSrcAndSelfWhereMissing) {
  PageSources sources;
  sources.script_hashes = {"'sha256-A'", "'sha256-B'"};
  // When script-src is missing and hashes exist, page_policy adds script-src with 'self' first and
  // the hashes after, leaving other directives untouched.
  auto p = parse_csp(page_policy("default-src 'self'; img-src data:", sources));
  EXPECT_EQ(p["script-src"], (std::vector<std::string>{"'self'", "'sha256-A'", "'sha256-B'"}));
  EXPECT_EQ(p["img-src"], (std::vector<std::string>{"data:"}));

  // An existing script-src gains 'self' in front and the hashes after its own sources. Extra
  // spaces around directives are tolerated.
  p = parse_csp(page_policy("script-src https://cdn.example ;  default-src 'none' ", sources));
  EXPECT_EQ(p["script-src"],
            (std::vector<std::string>{"'self'", "https://cdn.example", "'sha256-A'", "'sha256-B'"}));
  EXPECT_EQ(p["default-src"], (std::vector<std::string>{"'none'"}));

  // Nothing to add: the policy keeps its directives, and no script-src appears.
  p = parse_csp(page_policy("default-src 'self'; style-src 'self' 'unsafe-inline'", PageSources{}));
  EXPECT_EQ(p.count("script-src"), 0u);
  EXPECT_EQ(p["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST(Serve, NoncePlaceholdersGetFreshNumbersInThePageAndThePolicy) {
  // The page holds two script nonce placeholders and one style nonce placeholder.
  std::string page = "<!doctype html><script nonce=\"" + std::string(SCRIPT_NONCE_PLACEHOLDER) +
                     "\">a()</script><script nonce=\"" + std::string(SCRIPT_NONCE_PLACEHOLDER) +
                     "\">b()</script><style nonce=\"" + std::string(STYLE_NONCE_PLACEHOLDER) + "\"></style>";
  // The second argument gives the table's script hashes, so the policy must combine nonces with
  // the hash.
  context_test::OwnedFiles owned({{"/index.html", context_test::brotli(page)}}, {"'sha256-X'"});
  auto files = owned.files();
  const std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
  auto first = serve(files, policy, url("/"));
  auto second = serve(files, policy, url("/"));
  ASSERT_TRUE(first && second);

  auto nonces_in = [](const std::string& body) {
    std::vector<std::string> out;
    // Captures the decimal value of each nonce attribute.
    std::regex re("nonce=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  auto body = text(first->body);
  EXPECT_EQ(body.find("__LM_"), std::string::npos);
  auto nonces = nonces_in(body);
  // Three nonces, one per placeholder. The two script nonces differ, and each is at most 20 digits
  // long.
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_NE(nonces[0], nonces[1]);
  for (const auto& n : nonces) EXPECT_LE(n.size(), 20u);
  auto csp = parse_csp(*first->header("Content-Security-Policy"));
  // script-src lists 'self', then the nonces in page order, then the hashes. style-src keeps its
  // configured sources and appends the style nonce.
  EXPECT_EQ(csp["script-src"], (std::vector<std::string>{"'self'", "'nonce-" + nonces[0] + "'",
                                                         "'nonce-" + nonces[1] + "'", "'sha256-X'"}));
  EXPECT_EQ(csp["style-src"],
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + nonces[2] + "'"}));
  // A second request gets new nonces, so they are drawn anew for each response.
  EXPECT_NE(nonces_in(text(second->body)), nonces);
}

}  // namespace
