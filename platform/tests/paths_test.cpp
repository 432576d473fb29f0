/*
 * Checks the Paths table. A default-constructed Paths holds the Linux locations, and
 * Paths::macos() holds the macOS ones. under() prefixes a root onto file locations but leaves
 * program paths and empty entries alone. ScopedPaths replaces the process-wide paths() for one
 * scope.
 */
#include <gtest/gtest.h>

#include "platform/paths.hpp"

namespace platform {
namespace {

TEST(Paths, DefaultsAreTheLinuxSystemsPaths) {
  Paths p;
  EXPECT_EQ(p.socket, "/run/app.lumarel.keyhelper.sock");
  EXPECT_EQ(p.installed_bundle, "/usr/local/libexec/Lumarel Keyboard Helper.app");
  EXPECT_EQ(p.install_work_dir, "/usr/local/libexec/.lumarel-keyhelper-build");
  EXPECT_EQ(p.unit_dir, "/etc/systemd/system");
  EXPECT_EQ(p.pkexec, "/usr/bin/pkexec");
  EXPECT_EQ(p.systemctl, "/usr/bin/systemctl");
  // Facilities Linux does not have: no code signing, no macOS programs.
  for (const std::string* none :
       {&p.codesign, &p.security, &p.osascript, &p.launchctl, &p.open, &p.job_plist}) {
    // An empty string marks a facility the platform does not have.
    EXPECT_EQ(*none, "");
  }
}

TEST(Paths, MacosFormsKeepTheMacosPaths) {
  Paths p = Paths::macos();
  EXPECT_EQ(p.socket, "/var/run/app.lumarel.keyhelper.sock");
  EXPECT_EQ(p.installed_bundle, "/Library/PrivilegedHelperTools/Lumarel Keyboard Helper.app");
  EXPECT_EQ(p.job_plist, "/Library/LaunchDaemons/app.lumarel.keyhelper.plist");
  EXPECT_EQ(p.launchctl, "/bin/launchctl");
  EXPECT_EQ(p.codesign, "/usr/bin/codesign");
}

TEST(Paths, UnderMovesFilesButNotProgramsNorAbsentPaths) {
  // The root is joined before each file path, so /etc/systemd/system becomes
  // /tmp/root/etc/systemd/system.
  Paths linux_paths = Paths{}.under("/tmp/root");
  EXPECT_EQ(linux_paths.unit_dir, "/tmp/root/etc/systemd/system");
  EXPECT_EQ(linux_paths.job_plist, "") << "an absent path stays absent";
  EXPECT_EQ(linux_paths.systemctl, "/usr/bin/systemctl");
  // A trailing slash on the root gives the same joined paths as no slash.
  Paths p = Paths::macos().under("/tmp/root/");
  EXPECT_EQ(p.socket, "/tmp/root/var/run/app.lumarel.keyhelper.sock");
  EXPECT_EQ(p.console, "/tmp/root/dev/console");
  EXPECT_EQ(p.install_work_dir, "/tmp/root/Library/PrivilegedHelperTools/.lumarel-keyhelper-build");
  EXPECT_EQ(p.log_dir, "/tmp/root/var/log");
  // temp() is derived from the moved paths, so it lands under the root too.
  EXPECT_EQ(p.temp(), "/tmp/root/tmp");
  EXPECT_EQ(p.osascript, "/usr/bin/osascript");
  EXPECT_EQ(p.ps, "/bin/ps");
}

// ScopedPaths puts back the previous value when it leaves scope, so later tests see the
// process-wide paths again.
TEST(Paths, ScopedValueIsRestored) {
  auto before = paths()->socket;
  {
    Paths p;
    p.socket = "/tmp/x.sock";
    ScopedPaths scoped(p);
    EXPECT_EQ(paths()->socket, "/tmp/x.sock");
  }
  EXPECT_EQ(paths()->socket, before);
}

TEST(Paths, ExecutableIsThisProgram) {
  // executable() resolves the running binary, so the test binary's own name appears in it.
  EXPECT_NE(Paths{}.executable().find("platform_paths_test"), std::string::npos);
}

}  // namespace
}  // namespace platform
