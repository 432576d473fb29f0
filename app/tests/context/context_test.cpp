/*
 * Checks the application context that run::inner builds from the built-in embedded files: its
 * configuration, package metadata, updater settings, window icon, permission authority, served
 * files, and the semantic-version parser. Most tests share one context through ctx(), so the build
 * runs once per test binary and every test reads it through const references. One test builds its
 * own context so it can compare the context's asset view with the files it was given. The
 * expectations pin exact strings and counts, so any change to the bundled configuration or front
 * end must update these numbers too.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "context/app_context.hpp"

using namespace lumarel_lib;

namespace {

// The function-local static is initialised on the first call and reused by every later test. No
// test may rely on the context being freshly built.
const AppContext& ctx() {
  static const AppContext c = run::inner(EmbeddedFiles::built_in());
  return c;
}

TEST(AppContext, IdentityPackageAndSecurity) {
  const Config& c = ctx().config();
  EXPECT_EQ(c.identity.product_name, "Lumarel");
  EXPECT_EQ(c.identity.version, "1.1.0");
  EXPECT_EQ(c.identity.identifier, "app.lumarel.desktop");
  EXPECT_EQ(
      c.csp,
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:");
  // The length check repeats the literal's length, so a stray added character is reported as a
  // changed count as well as a string mismatch.
  EXPECT_EQ(c.csp.size(), 97u);
  EXPECT_TRUE(c.policy_changes_allowed);
  EXPECT_FALSE(c.asset_protocol);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_FALSE(c.global_api);
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");

  const PackageInfo& p = ctx().package_info();
  EXPECT_EQ(p.name, "Lumarel");
  EXPECT_EQ(p.version_text, "1.1.0");
  // The numeric fields are parsed from version_text, so "1.1.0" must give 1, 1 and 0, with empty
  // pre-release and build parts (next line).
  EXPECT_EQ(std::make_tuple(p.version.major, p.version.minor, p.version.patch), std::make_tuple(1u, 1u, 0u));
  EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
  EXPECT_EQ(p.description, "Lock the keyboard while you clean it.");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.package_name, "lumarel");
}

TEST(AppContext, UpdaterSettings) {
  const UpdaterSettings& u = ctx().config().updater;
  ASSERT_EQ(u.endpoints.size(), 2u);
  for (const auto& e : u.endpoints) EXPECT_EQ(e.rfind("https://", 0), 0u) << e;
  EXPECT_TRUE(u.endpoints[0].ends_with("/lumarel/latest.json"));
  EXPECT_TRUE(u.endpoints[1].ends_with("/lumarel/releases/download/updater/latest.json"));
  EXPECT_EQ(u.windows_install_mode, "passive");

  // The key is base64 of a whole minisign public-key file holding an Ed25519 key.
  ASSERT_EQ(u.pubkey.size(), 152u);
  // 152 base64 characters decode to at most 152 / 4 * 3 = 114 bytes, so 200 bytes is enough room.
  // len receives the real length, and the resize below trims the unused zeros.
  std::string file(200, '\0');
  std::size_t len = 0;
  // A result of 0 means the whole key decoded as standard padded base64. No ignored characters are
  // allowed, and no end pointer is taken, so the entire string must decode.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), u.pubkey.data(),
                              u.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(len);
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key", 0), 0u) << file;
  // The key line after the comment line starts with "RW", as minisign Ed25519 public keys do.
  EXPECT_NE(file.find("\nRW"), std::string::npos);
}

TEST(AppContext, DefaultWindowIcon) {
  const Icon& icon = ctx().default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes (RGBA) = 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixel (x, y) starts at byte (y * 32 + x) * 4, and +3 picks its alpha byte. For example, (16,
  // 4) gives (128 + 16) * 4 + 3 = 579.
  auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  // All four corners must be fully transparent, so the drawn shape does not fill the square.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  // The middle of the square is opaque; its edges are anti-aliased (partly transparent).
  EXPECT_EQ(alpha(16, 4), 255);
  bool partial = false;
  // Starting at 3 and stepping by 4 visits only alpha bytes. The test needs at least one value
  // strictly between 0 and 255.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) partial |= icon.rgba[i] > 0 && icon.rgba[i] < 255;
  EXPECT_TRUE(partial);
  // Clay red at the top middle, straight (not premultiplied) colour.
  const std::uint8_t* top = &icon.rgba[(4 * 32 + 16) * 4];
  EXPECT_EQ(top[0], 0xB4);
  EXPECT_EQ(top[1], 0x53);
  EXPECT_EQ(top[2], 0x2A);
}

TEST(AppContext, OwnsABoxedCopyOfTheFiles) {
  auto files = EmbeddedFiles::built_in();
  AppContext c = run::inner(files);
  // Equal data pointers show that the context's asset table views the same entries as files. The
  // next line shows it is still a separate EmbeddedFiles object.
  EXPECT_EQ(c.assets().iterate().data(), files.iterate().data());  // a view: no file copied
  EXPECT_NE(&c.assets(), &files);
  ASSERT_FALSE(files.iterate().empty());
  std::string key(files.iterate().front().key);
  // A file key already starts with '/', so prefixing the origin gives a full request URL whose
  // resolved key must be that file's own key.
  auto served = c.serve("lumarel://localhost" + key);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, key);
}

// The built context holds every manifest, permission and table entry the configuration names,
// and every embedded file is served, scripts with one policy hash each.
TEST(AppContext, ServesEveryManifestEntryAndFile) {
  const auto& authority = ctx().permissions();
  std::size_t permissions = 0;
  for (const auto& m : authority.manifests()) permissions += m.permissions.size();
  // 12 manifests with 346 permissions between them, and 94 command rules in the table, as built
  // from the bundled configuration.
  EXPECT_EQ(authority.manifests().size(), 12u);
  EXPECT_EQ(permissions, 346u);
  EXPECT_EQ(authority.table().size(), 94u);

  const auto files = ctx().assets().iterate();
  EXPECT_EQ(files.size(), 47u);
  EXPECT_EQ(ctx().assets().script_hashes().size(), 11u);
  std::size_t served = 0, scripts = 0;
  for (const auto& f : files) {
    const std::string key(f.key);
    // Each key is requested on the app origin. Checking answer->key catches a file that is quietly
    // answered with a fallback page instead of itself.
    auto answer = ctx().serve("lumarel://localhost" + key);
    ASSERT_TRUE(answer) << key << ": " << answer.error();
    EXPECT_EQ(answer->key, key);
    // Counting matches as well as asserting each one makes the totals below agree with the 47
    // files and 11 script hashes.
    served += answer->key == key;
    scripts += key.ends_with(".js");
  }
  EXPECT_EQ(served, 47u);
  EXPECT_EQ(scripts, 11u);
}

TEST(AppContext, SemanticVersions) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // A version is valid only with exactly three numeric parts, no leading zero ("01.2.3"), and a
  // non-empty part after any "-" or "+". Text before the first number ("-1.2.3") makes it invalid.
  for (auto [text, ok] : std::vector<Case>{{"1.1.0", true},
                                           {"0.0.1", true},
                                           {"10.20.30-rc.1+build.5", true},
                                           {"1.2", false},
                                           {"1.2.3.4", false},
                                           {"01.2.3", false},
                                           {"1.2.x", false},
                                           {"", false},
                                           {"1.2.3-", false},
                                           {"1.2.3+", false},
                                           {"1..3", false},
                                           {"-1.2.3", false}}) {
    EXPECT_EQ(parse_semver(text).has_value(), ok) << text;
  }
  // Pre-release and build parts are returned without their "-" and "+" separators.
  auto v = parse_semver("10.20.30-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
}

}  // namespace
