// A test-only executable around the helper side of the library. "digest", "files", "sha256",
// "info-plist" and "job-plist" print what the library computes, for checks against independent
// tools; anything else runs the helper roles as lumarel-keyhelper does, with the system's folders
// under LUMAREL_TEST_ROOT and the programs taken from LUMAREL_TEST_STANDINS when those are set.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "keylock/helper/bundle.hpp"
#include "keylock/helper/install.hpp"
#include "keylock/lib.hpp"
#include "platform/admin.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"

namespace {

int print(const platform::Expected<std::string, std::string>& result) {
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::cout << result.value() << "\n";
  return 0;
}

bool linux_forms() {
  const char* system = std::getenv("LUMAREL_TEST_SYSTEM");
  return system != nullptr && std::string(system) == "linux";
}

void use_test_system() {
  const bool linux = linux_forms();
  platform::admin::install(linux ? platform::admin::pkexec_prompt() : platform::admin::osascript_prompt());
  platform::service::install(linux ? platform::service::systemd_manager()
                                   : platform::service::launchd_manager());
  platform::Paths paths = linux ? platform::Paths() : platform::Paths::macos();
  if (const char* root = std::getenv("LUMAREL_TEST_ROOT")) paths = paths.under(root);
  if (const char* standins = std::getenv("LUMAREL_TEST_STANDINS")) {
    std::string dir = standins;
    if (linux) {
      paths.pkexec = dir + "/pkexec";
      paths.systemctl = dir + "/systemctl";
    } else {
      paths.osascript = dir + "/osascript";
      paths.launchctl = dir + "/launchctl";
      paths.codesign = dir + "/codesign";
      paths.security = dir + "/security";
      paths.open = dir + "/open";
    }
  }
  platform::set_paths(paths);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  namespace mh = keylock::mac_helper;
  const std::string what = args.empty() ? std::string() : args[0];
  use_test_system();
  if (what == "digest" && args.size() == 2) return print(mh::bundle_digest(args[1]));
  if (what == "sha256" && args.size() == 2) return print(mh::file_sha256_hex(args[1]));
  if (what == "info-plist") return std::cout << mh::info_plist(), 0;
  if (what == "job-plist") return std::cout << mh::plist(), 0;
  if (what == "files" && args.size() == 2) {
    auto files = mh::bundle_files(args[1]);
    if (!files) return std::cerr << files.error() << "\n", 1;
    for (const auto& f : *files) std::cout << f << "\n";
    return 0;
  }
  auto code = keylock::helper_main(args);
  return code ? *code : 2;
}
