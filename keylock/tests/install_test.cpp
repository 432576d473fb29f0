// Installing the helper: the root side under a temporary root with the stand-in launchctl and
// codesign, and the administrator prompt through the stand-in osascript and the real /bin/sh.

#include "keylock/helper/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "helper_test_support.hpp"
#include "keylock/helper/install_app.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace mh = keylock::mac_helper;
using namespace helper_test;

// With the macOS default paths the job plist must match byte for byte, including the helper path
// and the log path.
TEST(JobPlist, IsTheExactText) {
  platform::ScopedPaths defaults{platform::Paths::macos()};
  EXPECT_EQ(mh::plist(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>app.lumarel.keyhelper</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array><string>/Library/PrivilegedHelperTools/Lumarel Keyboard "
            "Helper.app/Contents/MacOS/lumarel-keyhelper</string><string>--keyhelper</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><true/>\n"
            "  <key>ProcessType</key><string>Interactive</string>\n"
            "  <key>ThrottleInterval</key><integer>1</integer>\n"
            "  <key>StandardErrorPath</key><string>/var/log/app.lumarel.keyhelper.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// Lays out platform paths under the temporary root and gives the app an executable of its own to
// report as the running program.
class StandinWorld : public helper_test::StandinTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    paths_ = helper_test::paths_under(root_.path());
    paths_.current_exe = root_ / "bin/lumarel";
    write_file(paths_.current_exe, "#!/bin/sh\n");
    ::chmod(paths_.current_exe.c_str(), 0755);
    // Installed last, so it captures paths_ with current_exe already set.
    scoped_ = std::make_unique<platform::ScopedPaths>(paths_);
  }

  helper_test::MacForms forms_;
};

class RootInstall : public StandinWorld {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root side needs root";
    StandinWorld::SetUp();
  }

  // A signed bundle in a user's staging folder, owned by that user, with its digest.
  std::string stage(const std::string& name = "stage", const std::string& extra = "v1") {
    const std::string bundle = root_ / (name + "/Lumarel Keyboard Helper.app");
    EXPECT_TRUE(mh::write_bundle(bundle));
    // These unusual modes, 0600 and 0700, let the later mode checks show that the installer sets
    // its own modes on the copy.
    write_file(bundle + "/Contents/Resources/deep/notes.txt", extra);
    ::chmod((bundle + "/Contents/Resources/deep/notes.txt").c_str(), 0600);
    ::chmod((bundle + "/Contents/MacOS/lumarel-keyhelper").c_str(), 0700);
    // Signs with the "-" identity, giving the bundle a code signature directory that the installed
    // file list must include.
    auto sign = platform::run_process(
        paths_.codesign, {"--force", "--sign", "-", "--identifier", "app.lumarel.keyhelper", bundle});
    EXPECT_TRUE(sign && sign->succeeded());
    // lchown changes each entry itself, links included, so the whole staged tree ends up owned by
    // a user other than root.
    for (const auto& entry : fs::recursive_directory_iterator(root_ / name)) {
      EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    return bundle;
  }

  std::string digest_of(const std::string& bundle) {
    auto digest = mh::bundle_digest(bundle);
    EXPECT_TRUE(digest);
    return digest ? *digest : std::string();
  }

  // One installation's expected launchctl calls: bootout of the system job, then bootstrap from
  // the job plist.
  Calls bootout_then_bootstrap() const {
    return {{"bootout", "system/app.lumarel.keyhelper"}, {"bootstrap", "system", paths_.job_plist}};
  }
};

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(RootInstall, InstallsRootOwnedWithModesAndBootstrapsTheJob) {
  const std::string staged = stage();
  // The helper under the older path must be gone after installing.
  write_file(paths_.older_helper, "old helper");
  // What a failed installation left behind is cleared first.
  write_file(paths_.install_work_dir + "/Lumarel Keyboard Helper.app/Contents/stale", "x");
  // Passing the digest in upper case shows that the digest comparison ignores case.
  auto installed = mh::install(staged, upper(digest_of(staged)));
  ASSERT_TRUE(installed) << installed.error();

  const std::string bundle = paths_.installed_bundle;
  auto files = mh::bundle_files(bundle);
  ASSERT_TRUE(files);
  // Only files are listed, relative to the bundle; the stale file is absent, so the work directory
  // was cleared before copying.
  EXPECT_EQ(*files, (std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/lumarel-keyhelper",
                                              "Contents/Resources/deep/notes.txt",
                                              "Contents/_CodeSignature/CodeResources"}));
  // Asserted as a non-fatal failure check so a mismatch stops the test here.
  ASSERT_NO_FATAL_FAILURE(expect_root_owned_with_modes(bundle));
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(bundle + "/Contents/Resources/deep/notes.txt"), "v1");

  EXPECT_EQ(read_file(paths_.job_plist), mh::plist());
  ASSERT_EQ(::stat(paths_.job_plist.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The job runs the executable inside the installed bundle.
  EXPECT_NE(mh::plist().find(bundle + "/Contents/MacOS/lumarel-keyhelper"), std::string::npos);

  EXPECT_EQ(calls("launchctl"), bootout_then_bootstrap());
  // The last codesign call verifies the copy in the work directory, not the user-owned staged
  // bundle.
  EXPECT_EQ(calls("codesign").back(),
            (std::vector<std::string>{"--verify", "--strict",
                                      paths_.install_work_dir + "/Lumarel Keyboard Helper.app"}));
  // The work directory is removed after the bundle is moved into place.
  EXPECT_FALSE(fs::exists(paths_.install_work_dir));
  EXPECT_FALSE(fs::exists(paths_.older_helper));
}

TEST_F(RootInstall, InstallingAgainReplacesTheBundleAndTheJob) {
  const std::string first = stage("first", "v1");
  ASSERT_TRUE(mh::install(first, digest_of(first)));
  // A file added to the installed bundle must not survive, so the second install replaces the
  // bundle rather than merging into it.
  write_file(paths_.installed_bundle + "/Contents/left-over", "x");
  const std::string second = stage("second", "v2");
  auto again = mh::install(second, digest_of(second));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(paths_.installed_bundle + "/Contents/Resources/deep/notes.txt"), "v2");
  EXPECT_FALSE(fs::exists(paths_.installed_bundle + "/Contents/left-over"));
  Calls expected = bootout_then_bootstrap();
  // Two installs record the bootout and bootstrap pair twice.
  for (const auto& call : bootout_then_bootstrap()) expected.push_back(call);
  EXPECT_EQ(calls("launchctl"), expected);
}

TEST_F(RootInstall, RefusesABundleThatDoesNotMatchItsDigest) {
  const std::string old = stage("old", "installed");
  ASSERT_TRUE(mh::install(old, digest_of(old)));
  const std::string staged = stage("stage", "v2");
  const std::string digest = digest_of(staged);
  struct Case {
    const char* what;
    std::function<void()> tamper;
    std::string digest;
  };
  for (const Case& c : std::vector<Case>{
           {"a changed byte", [&] { write_file(staged + "/Contents/Resources/deep/notes.txt", "v3"); },
            digest},
           {"an added file", [&] { write_file(staged + "/Contents/added", ""); }, digest},
           {"a longer digest", [] {}, digest + "0"},
           {"a shorter digest", [] {}, digest.substr(1)},
           {"another bundle's digest", [] {}, digest_of(old)},
       }) {
    // Each case restages the same folder before tampering, so the stored digest matches again
    // until the case changes something.
    const std::string fresh = stage("stage", "v2");
    c.tamper();
    // Clearing the log leaves only this attempt's calls for the launchctl check.
    fs::remove(log_);
    auto refused = mh::install(fresh, c.digest);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), "the staged helper doesn't match what the app built; nothing was installed")
        << c.what;
    EXPECT_FALSE(fs::exists(paths_.install_work_dir)) << c.what;
    // A refused bundle causes no launchctl call at all, so the running helper is never stopped.
    EXPECT_TRUE(calls("launchctl").empty()) << c.what << ": the running helper is left alone";
    EXPECT_EQ(read_file(paths_.installed_bundle + "/Contents/Resources/deep/notes.txt"), "installed")
        << c.what;
  }
}

TEST_F(RootInstall, ABadSignatureIsRefusedWithCodesignsMessage) {
  const std::string staged = stage();
  // Makes codesign's verify step fail with this text, which the error must carry after the work
  // copy's path.
  ScopedEnv error("LUMAREL_CODESIGN_VERIFY_ERROR",
                  "invalid signature (code or signature have been modified)");
  auto refused = mh::install(staged, digest_of(staged));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the helper's signature didn't verify: " + paths_.install_work_dir +
                "/Lumarel Keyboard Helper.app: invalid signature (code or signature have been modified)");
  // The work copy is removed after a failed verification too.
  EXPECT_FALSE(fs::exists(paths_.install_work_dir));
  EXPECT_TRUE(calls("launchctl").empty());
}

TEST_F(RootInstall, ACodesignThatCannotStartIsNamed) {
  const std::string staged = stage();
  const std::string digest = digest_of(staged);
  platform::Paths p = paths_;
  // A codesign that cannot start is named with a "codesign: " prefix and the system's error text.
  p.codesign = root_ / "no/codesign";
  use(p);
  auto refused = mh::install(staged, digest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "codesign: could not start " + p.codesign + ": No such file or directory");
}

TEST_F(RootInstall, AFailedBootstrapIsReported) {
  const std::string staged = stage();
  // The trailing spaces here are trimmed from the reported message.
  ScopedEnv error("LUMAREL_LAUNCHCTL_BOOTSTRAP_ERROR", "Bootstrap failed: 5: Input/output error  ");
  auto failed = mh::install(staged, digest_of(staged));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "launchctl bootstrap failed: Bootstrap failed: 5: Input/output error");
  // The job plist is written before bootstrap runs and stays in place after bootstrap fails.
  EXPECT_TRUE(fs::exists(paths_.job_plist));
}

TEST_F(RootInstall, AFailedMoveKeepsTheOldHelperRunning) {
  const std::string old = stage("old", "installed");
  ASSERT_TRUE(mh::install(old, digest_of(old)));
  const auto elsewhere = work_dir_elsewhere();
  if (!elsewhere) GTEST_SKIP() << "needs /dev/shm on another file system";
  const std::string staged = stage("stage", "v2");
  // Removing the log leaves only the failed attempt's calls.
  fs::remove(log_);

  auto failed = mh::install(staged, digest_of(staged));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Invalid cross-device link");
  EXPECT_EQ(read_file(paths_.installed_bundle + "/Contents/Resources/deep/notes.txt"), "installed");
  EXPECT_EQ(read_file(paths_.job_plist), mh::plist());
  // The old job is booted out and then bootstrapped again from the unchanged plist.
  EXPECT_EQ(calls("launchctl"), bootout_then_bootstrap()) << "the old job is started again";
}

TEST_F(StandinWorld, RootSideRefusesOtherUsers) {
  // Only meaningful when not root; the refusal comes before the path is looked at, so a path that
  // does not exist is enough.
  if (::geteuid() == 0) GTEST_SKIP() << "checked by the role tests through setpriv";
  auto refused = mh::install(root_ / "x", "00");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "must run as root");
}

// The administrator prompt.

class AdminPrompt : public StandinWorld {
 protected:
  void SetUp() override {
    StandinWorld::SetUp();
    // The running executable, in a folder whose name needs quoting, records how it was started.
    platform::Paths p = paths_;
    // Quotes, a backslash, $() and backticks in the folder name test the quoting of the program
    // path, not only of the arguments.
    p.current_exe = root_ / "it's \"odd\" \\ $(x) `y`/argdump";
    fs::create_directories(fs::path(p.current_exe).parent_path());
    fs::copy_file(helper_test::standins_dir() + "/argdump", p.current_exe);
    use(p);
  }

  // The program writes how it was started to the file named by LUMAREL_ARGDUMP.
  nlohmann::json started() { return nlohmann::json::parse(read_file(dump_)); }

  std::string dump_ = root_ / "argdump.json";
  // Declared after dump_ so the variable is set to an already built path.
  ScopedEnv dump_env_{"LUMAREL_ARGDUMP", dump_};
};

TEST_F(AdminPrompt, ArgumentsArriveUnchangedThroughTheShell) {
  // Shell metacharacters, empty strings, a newline and nested quotes must all arrive exactly as
  // given.
  const std::vector<std::string> arguments = {"--keyhelper-install",
                                              "it's",
                                              "say \"hi\"",
                                              "back\\slash\\\\",
                                              "$(touch " + (root_ / "pwned") + ")",
                                              "`touch " + (root_ / "pwned2") + "`",
                                              "two  spaces ",
                                              "",
                                              "new\nline",
                                              "'",
                                              "\\\"'\\''"};
  const std::string prompt = "Prompt with \"quotes\", a \\ and 'apostrophes'";
  auto ran = mh::run_as_admin(arguments, prompt);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(started()["args"].get<std::vector<std::string>>(), arguments);
  // Neither command substitution ran, so nothing in the arguments was evaluated by the shell.
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(root_ / "pwned2"));
  auto log = read_log(log_);
  // One osascript call, given the prompt exactly and a script through -e.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["prompt"], prompt);
  EXPECT_EQ(log[0]["args"][0], "-e");
}

TEST_F(AdminPrompt, CancelGivesExactlyCancelled) {
  // With a cancel, the error is exactly "cancelled" and the program is never started, so no dump
  // file appears.
  ScopedEnv cancel("LUMAREL_OSASCRIPT_CANCEL", "1");
  auto ran = mh::run_as_admin({"--keyhelper-uninstall"}, mh::REMOVE_PROMPT);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), keylock::Error::failed("cancelled"));
  EXPECT_FALSE(fs::exists(dump_));
}

TEST_F(AdminPrompt, OtherFailuresCarryTheTrimmedMessage) {
  // A failure whose text holds "-128" elsewhere (here in a process id) is no cancel.
  platform::Paths p = paths_;
  p.current_exe = root_ / "bin/failing";
  write_file(p.current_exe, "#!/bin/sh\necho \"lumarel keyhelper: process -1280 is gone\" >&2\nexit 1\n");
  ::chmod(p.current_exe.c_str(), 0755);
  use(p);
  auto ran = mh::run_as_admin({"--keyhelper-install", "a", "b"}, mh::INSTALL_PROMPT);
  ASSERT_FALSE(ran);
  const std::string& message = ran.error().message();
  // The message keeps the error's own form, from its "0:" start to the exit status in parentheses
  // at its end, with the surrounding whitespace trimmed.
  EXPECT_TRUE(message.starts_with("0:")) << message;
  EXPECT_TRUE(message.ends_with("execution error: lumarel keyhelper: process -1280 is gone (1)")) << message;
}

TEST_F(AdminPrompt, AnOsascriptThatCannotStartIsAFailure) {
  platform::Paths p = paths_;
  p.osascript = root_ / "no/osascript";
  use(p);
  auto ran = mh::run_as_admin({}, "x");
  ASSERT_FALSE(ran);
  // Unlike codesign's failure, this message carries no tool-name prefix.
  EXPECT_EQ(ran.error().message(), "could not start " + p.osascript + ": No such file or directory");
}

TEST_F(AdminPrompt, UninstallAsksWithTheRemovalPrompt) {
  // Uninstall asks with the removal prompt and starts the program with only its flag.
  ASSERT_TRUE(keylock::uninstall_helper());
  EXPECT_EQ(started()["args"], nlohmann::json::array({"--keyhelper-uninstall"}));
  auto log = read_log(log_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["prompt"], "Lumarel wants to remove its keyboard helper.");
}

}  // namespace
