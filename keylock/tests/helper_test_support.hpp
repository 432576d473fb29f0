#pragma once
// Shared by the helper's bundle and installation tests: a temporary root that stands for the
// system's folders, the stand-in programs, and the stand-ins' call log.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumarel/testing/env.hpp"
#include "lumarel/testing/files.hpp"
#include "platform/admin.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"

namespace helper_test {

inline std::string standins_dir() { return std::string(LUMAREL_SOURCE_DIR) + "/keylock/tests/standins"; }

// The macOS forms' folders and programs under root: files and folders below it, programs the
// stand-ins.
inline platform::Paths paths_under(const std::string& root, const std::string& standins = standins_dir()) {
  platform::Paths p = platform::Paths::macos().under(root);
  p.osascript = standins + "/osascript";
  p.launchctl = standins + "/launchctl";
  p.codesign = standins + "/codesign";
  p.security = standins + "/security";
  p.open = standins + "/open";
  for (const char* dir : {"/tmp", "/Library/LaunchDaemons", "/var/run", "/var/log"}) {
    std::filesystem::create_directories(root + dir);
  }
  return p;
}

// The Linux forms' folders and programs under root, with the pkexec and systemctl stand-ins.
inline platform::Paths linux_paths_under(const std::string& root,
                                         const std::string& standins = standins_dir()) {
  platform::Paths p = platform::Paths().under(root);
  p.pkexec = standins + "/pkexec";
  p.systemctl = standins + "/systemctl";
  for (const char* dir : {"/tmp", "/etc/systemd/system", "/run", "/var/log"}) {
    std::filesystem::create_directories(root + dir);
  }
  return p;
}

// The macOS forms of the password prompt and the system service, for a scope.
struct MacForms {
  platform::admin::ScopedPrompt prompt{platform::admin::osascript_prompt()};
  platform::service::ScopedManager service{platform::service::launchd_manager()};
};

// The Linux forms, for a scope (they are the defaults, but a test states what it relies on).
struct LinuxForms {
  platform::admin::ScopedPrompt prompt{platform::admin::pkexec_prompt()};
  platform::service::ScopedManager service{platform::service::systemd_manager()};
};

using TempRoot = lumarel::testing::TempDir;
using lumarel::testing::read_file;
using lumarel::testing::ScopedEnv;
using lumarel::testing::write_file;
using Calls = std::vector<std::vector<std::string>>;

// The stand-ins' calls, in order.
inline std::vector<nlohmann::json> read_log(const std::string& path) {
  std::vector<nlohmann::json> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

// Every file of an installed bundle belongs to root; folders and programs are 0755, the rest 0644.
inline void expect_root_owned_with_modes(const std::string& bundle) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    const std::string rel = fs::relative(entry.path(), bundle).string();
    EXPECT_EQ(st.st_uid, 0u) << rel;
    EXPECT_EQ(st.st_gid, 0u) << rel;
    unsigned want = S_ISDIR(st.st_mode) || rel.starts_with("Contents/MacOS/") ? 0755 : 0644;
    EXPECT_EQ(st.st_mode & 07777, want) << rel;
  }
}

// A temporary root whose helper paths a test puts in force.
class RootedTest : public ::testing::Test {
 protected:
  // Puts paths in force in place of the ones before.
  void use(const platform::Paths& paths) {
    paths_ = paths;
    scoped_.reset();
    scoped_ = std::make_unique<platform::ScopedPaths>(paths_);
  }

  // Puts paths in force with the test probe as the application, which runs the roles under the
  // same temporary root.
  void use_probe(platform::Paths paths) {
    paths.current_exe = std::string(LUMAREL_BINARY_DIR) + "/keylock/keylock_helper_probe";
    use(paths);
  }

  // Puts a work folder on another file system than the root's in force, so that nothing can be
  // renamed from it into place; nothing when /dev/shm is no other file system.
  std::unique_ptr<TempRoot> work_dir_elsewhere() {
    struct stat here {
    }, shm{};
    if (::stat(root_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev)
      return nullptr;
    auto dir = std::make_unique<TempRoot>("lumarel-test", "/dev/shm");
    if (dir->path().empty()) return nullptr;
    platform::Paths p = paths_;
    p.install_work_dir = *dir / ".lumarel-keyhelper-build";
    use(p);
    return dir;
  }

  TempRoot root_;
  platform::Paths paths_;
  std::unique_ptr<platform::ScopedPaths> scoped_;
};

// The same, with the stand-in programs logging their calls in the root.
class StandinTest : public RootedTest {
 protected:
  // The argument lists program was called with, in order.
  Calls calls(const std::string& program) {
    Calls found;
    for (const auto& entry : read_log(log_)) {
      if (entry["program"] == program) found.push_back(entry["args"].get<std::vector<std::string>>());
    }
    return found;
  }

  std::string log_ = root_ / "calls.jsonl";
  ScopedEnv log_env_{"LUMAREL_STANDIN_LOG", log_};
};

}  // namespace helper_test
