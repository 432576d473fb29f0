#include "keylock/helper/install_app.hpp"

#include <filesystem>

#include "keylock/helper/bundle.hpp"
#include "keylock/helper/client.hpp"
#include "keylock/helper/install.hpp"
#include "keylock/helper/roles.hpp"
#include "platform/admin.hpp"
#include "platform/clock.hpp"
#include "platform/paths.hpp"

namespace keylock::mac_helper {

namespace {

// Each connection attempt is independent: the daemon may need a moment after its service starts it.
bool daemon_answers() {
  for (int attempt = 0; attempt < DAEMON_WAIT_ATTEMPTS; ++attempt) {
    if (connect()) return true;
    platform::clock()->sleep_for(DAEMON_WAIT_PAUSE);
  }
  return false;
}

}  // namespace

Result<void> run_as_admin(const std::vector<std::string>& arguments, std::string_view prompt) {
  const std::string exe = platform::paths()->executable();
  if (exe.empty()) return platform::unexpected(Error::failed("could not find the running executable"));
  auto ran = platform::admin::current()->run(exe, arguments, prompt);
  if (ran) return {};
  if (ran.error().cancelled) return platform::unexpected(Error::failed("cancelled"));
  return platform::unexpected(Error::failed(utf8_lossy(ran.error().message)));
}

Result<void> install_from_app() {
  auto staged = stage_bundle();
  Result<void> installed =
      staged ? run_as_admin({std::string(ROLE_INSTALL), utf8_lossy(staged->bundle), staged->digest},
                            INSTALL_PROMPT)
             : Result<void>(platform::unexpected(staged.error()));
  std::error_code ec;
  std::filesystem::remove_all(staging_directory(), ec);
  if (!installed) return installed;

  if (!daemon_answers())
    return platform::unexpected(Error::failed("the keyboard helper was installed but didn't start"));
  // A daemon without Input Monitoring still counts as installed; the installed helper asks for
  // it, so that it is listed in the settings.
  if (status_with(false).kind != HelperStatus::Kind::Ready) request_access_from_app();
  return {};
}

}  // namespace keylock::mac_helper

namespace keylock {

Result<void> install_helper() { return mac_helper::install_from_app(); }

Result<void> uninstall_helper() {
  return mac_helper::run_as_admin({std::string(mac_helper::ROLE_UNINSTALL)}, mac_helper::REMOVE_PROMPT);
}

}  // namespace keylock
