// The application's whole installation: staging, the administrator prompt (the stand-in osascript
// and /bin/sh), the root side in the test probe, the stand-in launchctl starting the installed
// daemon from its job file, and the wait for its socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "helper_test_support.hpp"
#include "keylock/helper/bundle.hpp"
#include "keylock/helper/install.hpp"
#include "keylock/helper/install_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace mh = keylock::mac_helper;
using namespace helper_test;

class InstallFromApp : public helper_test::StandinTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root side runs without a password only for root";
    ASSERT_FALSE(root_.path().empty());
    use_probe(helper_test::paths_under(root_.path()));
  }

  void TearDown() override {
    std::string pid = read_file(pidfile_);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }

  helper_test::MacForms forms_;
  std::string pidfile_ = root_ / "daemon.pid";
  ScopedEnv root_env_{"LUMAREL_TEST_ROOT", root_.path()};
  ScopedEnv standins_env_{"LUMAREL_TEST_STANDINS", helper_test::standins_dir()};
  ScopedEnv system_env_{"LUMAREL_TEST_SYSTEM", "macos"};
};

TEST_F(InstallFromApp, InstallsWaitsForTheDaemonAndAsksForItsAccess) {
  ScopedEnv launch("LUMAREL_LAUNCHCTL_PIDFILE", pidfile_);
  ScopedEnv run_opened("LUMAREL_OPEN_RUN", "1");
  auto installed = keylock::install_helper();
  ASSERT_TRUE(installed) << installed.error().message();

  EXPECT_TRUE(fs::exists(paths_.installed_bundle + "/Contents/MacOS/lumarel-keyhelper"));
  EXPECT_EQ(read_file(paths_.job_plist), mh::plist());
  EXPECT_FALSE(fs::exists(mh::staging_directory())) << "the staging directory is removed";

  std::vector<nlohmann::json> prompts;
  for (const auto& entry : read_log(log_)) {
    if (entry["program"] == "osascript") prompts.push_back(entry);
  }
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["prompt"], mh::INSTALL_PROMPT);
  const std::string command = prompts[0]["command"];
  const std::string start =
      platform::admin::shell_quote(paths_.current_exe) + " '--keyhelper-install' " +
      platform::admin::shell_quote(mh::staging_directory() + "/Lumarel Keyboard Helper.app") + " '";
  ASSERT_TRUE(command.starts_with(start)) << command;
  EXPECT_EQ(command.size(), start.size() + 64 + 1) << "a digest of 64 characters";
  EXPECT_EQ(calls("launchctl"),
            (std::vector<std::vector<std::string>>{{"bootout", "system/app.lumarel.keyhelper"},
                                                   {"bootstrap", "system", paths_.job_plist}}));
  // This machine grants the daemon no Input Monitoring (the status query also asks the helper
  // run as the user), so at the end the installed helper is asked to request it.
  auto opened = calls("open");
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), (std::vector<std::string>{"-n", "-g", "-a", paths_.installed_bundle, "--args",
                                                     "--keyhelper-request-access"}));
}

TEST_F(InstallFromApp, CancelLeavesNothingBehind) {
  ScopedEnv cancel("LUMAREL_OSASCRIPT_CANCEL", "1");
  auto installed = keylock::install_helper();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), keylock::Error::failed("cancelled"));
  EXPECT_FALSE(fs::exists(mh::staging_directory()));
  EXPECT_FALSE(fs::exists(paths_.installed_bundle));
  EXPECT_TRUE(calls("launchctl").empty());
}

TEST_F(InstallFromApp, ARootSideFailureComesBackThroughThePrompt) {
  ScopedEnv error("LUMAREL_CODESIGN_VERIFY_ERROR", "invalid signature");
  auto installed = keylock::install_helper();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().message().find("lumarel keyhelper: the helper's signature didn't verify: "),
            std::string::npos)
      << installed.error().message();
  EXPECT_FALSE(fs::exists(mh::staging_directory()));
}

TEST_F(InstallFromApp, ADaemonThatNeverAnswersIsReported) {
  // Without a pid file the stand-in launchctl starts nothing.
  auto installed = keylock::install_helper();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), keylock::Error::failed("the keyboard helper was installed but didn't start"));
  EXPECT_TRUE(fs::exists(paths_.installed_bundle)) << "the helper stays installed";
  EXPECT_TRUE(calls("open").empty());
}

}  // namespace
