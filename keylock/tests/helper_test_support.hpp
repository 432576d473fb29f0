#pragma once
// Shared by the helper's bundle and installation tests: a temporary root that stands for the
// system's folders, the stand-in programs, and the stand-ins' call log.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumarel-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets an environment variable for a scope (the stand-ins read their instructions from it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The stand-ins' calls, in order.
inline std::vector<nlohmann::json> read_log(const std::string& path) {
  std::vector<nlohmann::json> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace helper_test
