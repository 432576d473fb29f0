// The helper bundle: its property list, file listing, digest, and staging with the stand-in
// codesign and security.

#include "keylock/helper/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "helper_test_support.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace mh = keylock::mac_helper;
using namespace helper_test;

TEST(InfoPlist, IsTheExactText) {
  EXPECT_EQ(mh::info_plist(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>CFBundleIdentifier</key><string>app.lumarel.keyhelper</string>\n"
            "  <key>CFBundleName</key><string>Lumarel Keyboard Helper</string>\n"
            "  <key>CFBundleDisplayName</key><string>Lumarel Keyboard Helper</string>\n"
            "  <key>CFBundleExecutable</key><string>lumarel-keyhelper</string>\n"
            "  <key>CFBundlePackageType</key><string>APPL</string>\n"
            "  <key>CFBundleShortVersionString</key><string>7</string>\n"
            "  <key>CFBundleVersion</key><string>7</string>\n"
            "  <key>LSUIElement</key><true/>\n"
            "  <key>LSMinimumSystemVersion</key><string>11.0</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// Each case is checked separately, and a failure prints its input so the failing case can be told
// apart.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  for (const Case& c : std::vector<Case>{
           {"plain/ascii", "plain/ascii"},
           {"caf\xC3\xA9", "caf\xC3\xA9"},
           {"\xF0\x9F\x94\x92", "\xF0\x9F\x94\x92"},
           {"a\xFF"
            "b",
            "a" + r + "b"},
           {"\xC3", r},  // cut short at the end
           {"\xE2\x82"
            "x",
            r + "x"},                            // a valid start replaced as one
           {"\xC0\xAF", r + r},                  // overlong: each byte on its own
           {"\xED\xA0\x80", r + r + r},          // a surrogate is no character
           {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
       }) {
    EXPECT_EQ(mh::utf8_lossy(c.in), c.out) << c.in;
  }
}

// Components are compared, not raw bytes. Byte by byte, "a-b" would come before "a/b" because '-'
// is below '/'. By component, "a" is a prefix of "a-b", so "a/b" and "a/b/c" come first. Upper
// case "Contents" sorts before lower case "a", and the repeated "a/b" is kept twice.
TEST(BundleFiles, SortsByComponentsNotBytes) {
  std::vector<std::string> paths = {
      "a-b", "a/b/c", "b", "a/b", "a", "Contents/MacOS/x", "Contents/Info.plist", "a/b"};
  mh::sort_bundle_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/x", "a", "a/b", "a/b",
                                             "a/b/c", "a-b", "b"}));
}

// Only regular files are listed, relative to the root and sorted as above. The empty
// Contents/Empty folder adds nothing, and the trailing slash on the root leaves the relative paths
// unchanged.
TEST(BundleFiles, ListsRegularFilesOfEveryFolder) {
  TempRoot root;
  write_file(root / "B.app/a-b", "1");
  write_file(root / "B.app/a/b", "2");
  write_file(root / "B.app/Contents/MacOS/x", "3");
  fs::create_directories(root / "B.app/Contents/Empty");
  auto files = mh::bundle_files(root / "B.app/");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{"Contents/MacOS/x", "a/b", "a-b"}));
}

// A link two folders deep fails the listing and the digest alike, with the same message naming the
// link's full path, so the digest cannot be computed over a bundle that holds links.
TEST(BundleFiles, RefusesLinksAnywhereAndNamesThem) {
  TempRoot root;
  write_file(root / "B.app/Contents/Info.plist", "x");
  fs::create_directories(root / "B.app/Contents/Deep");
  fs::create_symlink("../Info.plist", root / "B.app/Contents/Deep/inside");
  const std::string expected = "unexpected link in helper bundle: " + (root / "B.app/Contents/Deep/inside");

  auto files = mh::bundle_files(root / "B.app");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), expected);
  auto digest = mh::bundle_digest(root / "B.app");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), expected);
}

// The error carries the root path followed by the system's own text for a missing file.
TEST(BundleFiles, MissingRootIsAReadError) {
  TempRoot root;
  auto files = mh::bundle_files(root / "absent");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "read " + (root / "absent") + ": No such file or directory");
}

// Folders alone contribute nothing, so a bundle with no regular files has this one fixed digest.
TEST(BundleDigest, OfNoFilesIsTheHashOfNothing) {
  TempRoot root;
  fs::create_directories(root / "B.app/Contents/MacOS");
  auto digest = mh::bundle_digest(root / "B.app");
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Three cases in turn. A source that is a link fails with the system's loop error and creates no
// copy. A destination that is a link fails and leaves the link's target untouched. Plain files
// copy normally.
TEST(CopyBundleFile, FollowsNoLinkAtEitherEnd) {
  TempRoot root;
  write_file(root / "secret", "not for the bundle");
  write_file(root / "file", "content");
  fs::create_symlink(root / "secret", root / "link");

  auto from_link = mh::copy_bundle_file(root / "link", root / "copy");
  ASSERT_FALSE(from_link);
  EXPECT_EQ(from_link.error(), "Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(root / "copy"));

  auto onto_link = mh::copy_bundle_file(root / "file", root / "link");
  ASSERT_FALSE(onto_link);
  EXPECT_EQ(read_file(root / "secret"), "not for the bundle");

  ASSERT_TRUE(mh::copy_bundle_file(root / "file", root / "copy"));
  EXPECT_EQ(read_file(root / "copy"), "content");
}

// Each byte becomes exactly two lower-case hex digits, zero-padded: 0x0f gives "0f" and 0x5c gives
// "5c".
TEST(Sha256Hex, WritesTwoLowerCaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(mh::sha256_hex(bytes), "000fa0ff5c");
}

// Each test gets a temporary root with every tool path redirected under it, an executable script
// there with mode 0751, and an environment variable that makes each external program call append a
// record to a log inside the root.
class BundleWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty root would make every later path relative to the working directory.
    ASSERT_FALSE(root_.path().empty());
    paths_ = helper_test::paths_under(root_.path());
    exe_ = root_ / "bin/lumarel";
    write_file(exe_, "#!/bin/sh\necho running\n");
    ::chmod(exe_.c_str(), 0751);
    paths_.current_exe = exe_;
    // This is installed only after current_exe is set, so lookups of the running executable during
    // the test see exe_.
    scoped_ = std::make_unique<platform::ScopedPaths>(paths_);
  }

  // The arguments of every call the stand-ins saw, by program.
  std::vector<std::vector<std::string>> calls(const std::string& program) {
    std::vector<std::vector<std::string>> found;
    // Each log record holds a program name and its argument list. Records are kept in call order,
    // so tests can compare whole call sequences.
    for (const auto& entry : read_log(log_)) {
      if (entry["program"] == program) found.push_back(entry["args"].get<std::vector<std::string>>());
    }
    return found;
  }

  TempRoot root_;
  platform::Paths paths_;
  std::string exe_;
  // The log sits inside the root so it goes away with it. Members initialise in declaration order,
  // so root_ exists before log_, and log_ before the variable that points to it.
  std::string log_ = root_ / "calls.jsonl";
  ScopedEnv log_env_{"LUMAREL_STANDIN_LOG", log_};
  std::unique_ptr<platform::ScopedPaths> scoped_;
};

// The copied executable must keep the source's permission bits, 0751 here, and the bundle must
// list exactly these two files.
TEST_F(BundleWorld, WriteBundleCopiesTheExecutableAndWritesThePlist) {
  const std::string bundle = root_ / "out/Lumarel Keyboard Helper.app";
  ASSERT_TRUE(mh::write_bundle(bundle));
  const std::string copy = bundle + "/Contents/MacOS/lumarel-keyhelper";
  EXPECT_EQ(read_file(copy), read_file(exe_));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(read_file(bundle + "/Contents/Info.plist"), mh::info_plist());
  auto files = mh::bundle_files(bundle);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/lumarel-keyhelper"}));
}

// Rewriting an existing helper bundle drops files a fresh bundle would not have. A plain folder, a
// link to a bundle and a regular file are each refused and left as they were.
TEST_F(BundleWorld, WriteBundleReplacesOnlyAnOldHelperBundle) {
  const std::string bundle = root_ / "B.app";
  ASSERT_TRUE(mh::write_bundle(bundle));
  write_file(bundle + "/Contents/stale", "old");
  ASSERT_TRUE(mh::write_bundle(bundle));
  EXPECT_FALSE(fs::exists(bundle + "/Contents/stale"));

  // Anything else stays as it was.
  const std::string folder = root_ / "documents";
  write_file(folder + "/precious.txt", "keep me");
  auto refused = mh::write_bundle(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to replace " + folder + ": it is not a helper bundle");
  EXPECT_EQ(read_file(folder + "/precious.txt"), "keep me");

  const std::string link = root_ / "link.app";
  fs::create_directory_symlink(bundle, link);
  EXPECT_FALSE(mh::write_bundle(link));
  EXPECT_TRUE(fs::is_symlink(link));

  const std::string file = root_ / "file.app";
  write_file(file, "data");
  EXPECT_FALSE(mh::write_bundle(file));
  EXPECT_EQ(read_file(file), "data");
}

// The target is refused when the current executable lies inside it, and the executable is still in
// place afterwards.
TEST_F(BundleWorld, WriteBundleNeverReplacesTheBundleItRunsFrom) {
  const std::string bundle = root_ / "Running.app";
  ASSERT_TRUE(mh::write_bundle(bundle));
  platform::Paths inside = paths_;
  inside.current_exe = bundle + "/Contents/MacOS/lumarel-keyhelper";
  platform::ScopedPaths scoped(inside);
  auto refused = mh::write_bundle(bundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to replace " + bundle + ": it holds the running executable");
  EXPECT_TRUE(fs::exists(inside.current_exe));
}

// Each case sets the listed identities and either sets or unsets the identity variable. A variable
// with non-blank, valid UTF-8 text is used as given, untrimmed. Otherwise the development identity
// is used if the list holds its exact name. Otherwise "-" is returned, meaning ad hoc signing.
TEST_F(BundleWorld, SigningIdentityChoice) {
  struct Case {
    const char* what;
    std::optional<std::string> variable;
    std::string identities;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing at hand is ad hoc", std::nullopt, "", "-"},
           {"the development identity", std::nullopt, "Someone Else\nLumarel Dev", "Lumarel Dev"},
           {"only the whole quoted name counts", std::nullopt, "Lumarel Developer", "-"},
           {"the variable wins, untrimmed", " My Identity ", "Lumarel Dev", " My Identity "},
           {"white space only is no identity", " \t ", "Lumarel Dev", "Lumarel Dev"},
           {"empty is no identity", "", "", "-"},
           {"text that is not UTF-8 is no identity", "bad\xFF", "", "-"},
       }) {
    ScopedEnv identities("LUMAREL_SECURITY_IDENTITIES", c.identities);
    std::optional<ScopedEnv> variable;
    if (c.variable) {
      variable.emplace(mh::SIGN_IDENTITY_VARIABLE, *c.variable);
    } else {
      ::unsetenv(mh::SIGN_IDENTITY_VARIABLE);
    }
    EXPECT_EQ(mh::signing_identity(), c.expected) << c.what;
  }
}

// With the variable unset and no identity listed, signing is ad hoc ("-"). The staging folder is
// named after the process id, has mode 0700 and belongs to the effective user. The recorded digest
// equals a fresh digest of the signed bundle, so it covers the signature files too.
TEST_F(BundleWorld, StagesABundleSignedOnTheSpotWithoutAnEmbeddedHelper) {
  ::unsetenv(mh::SIGN_IDENTITY_VARIABLE);
  auto staged = mh::stage_bundle();
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->directory, paths_.temp() + "/lumarel-keyhelper-" + std::to_string(::getpid()));
  EXPECT_EQ(staged->bundle, staged->directory + "/Lumarel Keyboard Helper.app");
  struct stat st {};
  ASSERT_EQ(::lstat(staged->directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  EXPECT_EQ(calls("codesign"),
            (std::vector<std::vector<std::string>>{
                {"--force", "--sign", "-", "--identifier", "app.lumarel.keyhelper", staged->bundle}}));
  EXPECT_EQ(calls("security"),
            (std::vector<std::vector<std::string>>{{"find-identity", "-p", "codesigning"}}));
  auto digest = mh::bundle_digest(staged->bundle);
  ASSERT_TRUE(digest);
  EXPECT_EQ(staged->digest, *digest);
  EXPECT_TRUE(fs::exists(staged->bundle + "/Contents/_CodeSignature/CodeResources"));
}

// A file planted in the staging folder beforehand is gone after staging, so nothing left there
// earlier ends up in the bundle.
TEST_F(BundleWorld, StagingStartsFromAnEmptyDirectory) {
  const std::string dir = mh::staging_directory();
  write_file(dir + "/Lumarel Keyboard Helper.app/Contents/planted", "x");
  auto staged = mh::stage_bundle();
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_FALSE(fs::exists(dir + "/Lumarel Keyboard Helper.app/Contents/planted"));
}

// The message quotes the chosen identity, then adds codesign's error output trimmed.
TEST_F(BundleWorld, SigningFailureCarriesCodesignsTrimmedMessage) {
  ScopedEnv identity(mh::SIGN_IDENTITY_VARIABLE, "Team ID");
  ScopedEnv error("LUMAREL_CODESIGN_SIGN_ERROR", "Team ID: no identity found");
  auto staged = mh::stage_bundle();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), keylock::Error::Kind::Failed);
  EXPECT_EQ(staged.error().message(),
            "couldn't sign the helper with \"Team ID\": Team ID: no identity found");
}

// This fixture builds an application bundle whose Contents/Helpers holds a signed helper bundle
// with one extra resource file, then points the running executable at the application.
class EmbeddedHelper : public BundleWorld {
 protected:
  void SetUp() override {
    BundleWorld::SetUp();
    // An application bundle whose executable carries a signed helper under Contents/Helpers.
    app_exe_ = root_ / "Lumarel.app/Contents/MacOS/lumarel";
    write_file(app_exe_, "application");
    embedded_ = root_ / "Lumarel.app/Contents/Helpers/Lumarel Keyboard Helper.app";
    ASSERT_TRUE(mh::write_bundle(embedded_));
    write_file(embedded_ + "/Contents/Resources/extra.txt", "shipped with the app");
    auto sign = platform::run_process(paths_.codesign, {"--force", "--sign", "Developer ID", "--identifier",
                                                        "app.lumarel.keyhelper", embedded_});
    ASSERT_TRUE(sign && sign->succeeded());
    paths_.current_exe = app_exe_;
    scoped_app_ = std::make_unique<platform::ScopedPaths>(paths_);
    // The log is cleared here so the tests see only the calls made by staging, not the signing
    // done in this setup.
    fs::remove(log_);
  }

  std::string app_exe_, embedded_;
  std::unique_ptr<platform::ScopedPaths> scoped_app_;
};

// When the requirement is met, codesign is called once, only to verify. The embedded bundle is
// copied whole, extra file included, and its digest is kept.
TEST_F(EmbeddedHelper, IsCopiedWhenItVerifiesWithTheRequirement) {
  ScopedEnv met("LUMAREL_CODESIGN_REQUIREMENT_MET", "1");
  auto staged = mh::stage_bundle();
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(calls("codesign"),
            (std::vector<std::vector<std::string>>{
                {"--verify", "--strict", "-R=anchor apple generic and identifier \"app.lumarel.keyhelper\"",
                 embedded_}}));
  EXPECT_EQ(read_file(staged->bundle + "/Contents/Resources/extra.txt"), "shipped with the app");
  auto embedded_digest = mh::bundle_digest(embedded_);
  ASSERT_TRUE(embedded_digest);
  EXPECT_EQ(staged->digest, *embedded_digest);
}

// Without the met flag, verification fails and a fresh bundle is signed in its place. That makes
// two codesign calls, verify then --force. The new bundle is built from the running executable and
// lacks the extra file.
TEST_F(EmbeddedHelper, ThatFailsTheRequirementIsReplacedByAFreshBundle) {
  auto staged = mh::stage_bundle();
  ASSERT_TRUE(staged) << staged.error().message();
  auto codesign = calls("codesign");
  ASSERT_EQ(codesign.size(), 2u);
  EXPECT_EQ(codesign[1][0], "--force");
  EXPECT_FALSE(fs::exists(staged->bundle + "/Contents/Resources/extra.txt"));
  EXPECT_EQ(read_file(staged->bundle + "/Contents/MacOS/lumarel-keyhelper"), "application");
}

// A FIFO is not a regular file, so copying the verified bundle fails and staging stops there. The
// single codesign call, the verification, shows that no fresh bundle is built as a fallback.
TEST_F(EmbeddedHelper, ThatCannotBeCopiedEndsTheInstallation) {
  ScopedEnv met("LUMAREL_CODESIGN_REQUIREMENT_MET", "1");
  ASSERT_EQ(::mkfifo((embedded_ + "/Contents/Resources/pipe").c_str(), 0644), 0);
  auto staged = mh::stage_bundle();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "copy Contents/Resources/pipe: not a regular file");
  EXPECT_EQ(calls("codesign").size(), 1u) << "no bundle is built in its place";
}

}  // namespace
