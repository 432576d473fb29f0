#include "keylock/mac_helper/install_app.hpp"

#include <filesystem>

#include "keylock/mac_helper/bundle.hpp"
#include "keylock/mac_helper/client.hpp"
#include "keylock/mac_helper/install.hpp"
#include "keylock/mac_helper/roles.hpp"
#include "platform/clock.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace keylock::mac_helper {

namespace {

// What osascript writes when the user presses Cancel at the prompt: "User canceled. (-128)".
constexpr std::string_view kCancelMarkers[] = {"(-128)", "User canceled."};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Each connection attempt is independent: the daemon may need a moment after launchd starts it.
bool daemon_answers() {
  for (int attempt = 0; attempt < DAEMON_WAIT_ATTEMPTS; ++attempt) {
    if (connect()) return true;
    platform::clock()->sleep_for(DAEMON_WAIT_PAUSE);
  }
  return false;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string quoted(text);
  replace_all(quoted, "'", "'\\''");
  return "'" + quoted + "'";
}

std::string applescript_escape(std::string_view text) {
  std::string escaped(text);
  replace_all(escaped, "\\", "\\\\");
  replace_all(escaped, "\"", "\\\"");
  return escaped;
}

std::string admin_script(std::string_view command, std::string_view prompt) {
  return "do shell script \"" + applescript_escape(command) +
         "\" with administrator privileges with prompt \"" + applescript_escape(prompt) + "\"";
}

Result<void> run_as_admin(const std::vector<std::string>& arguments, std::string_view prompt) {
  const std::string exe = platform::paths()->executable();
  if (exe.empty()) return platform::unexpected(Error::failed("could not find the running executable"));
  // The executable's own path is quoted as well: it can hold spaces and quotation marks.
  std::string command = shell_quote(utf8_lossy(exe));
  for (const std::string& argument : arguments) command += " " + shell_quote(argument);

  auto run = platform::run_process(platform::paths()->osascript, {"-e", admin_script(command, prompt)});
  if (!run) return platform::unexpected(Error::failed(run.error()));
  if (run->succeeded()) return {};
  const std::string err = utf8_lossy(run->err);
  // Only the prompt's own markers mean cancel: a "-128" can also be part of a process id or path.
  for (std::string_view marker : kCancelMarkers) {
    if (err.find(marker) != std::string::npos) return platform::unexpected(Error::failed("cancelled"));
  }
  return platform::unexpected(Error::failed(std::string(trim(err))));
}

Result<void> install_from_app() {
  auto staged = stage_bundle();
  Result<void> installed = staged ? run_as_admin({std::string(ROLE_INSTALL), utf8_lossy(staged->bundle), staged->digest},
                                                 INSTALL_PROMPT)
                                  : Result<void>(platform::unexpected(staged.error()));
  std::error_code ec;
  std::filesystem::remove_all(staging_directory(), ec);
  if (!installed) return installed;

  if (!daemon_answers()) return platform::unexpected(Error::failed("the keyboard helper was installed but didn't start"));
  // A daemon without Input Monitoring still counts as installed; the installed helper asks for
  // it, so that it is listed in the settings.
  if (status_with(false).kind != HelperStatus::Kind::Ready) request_access_from_app();
  return {};
}

}  // namespace keylock::mac_helper

namespace keylock {

Result<void> install_helper() { return mac_helper::install_from_app(); }

Result<void> uninstall_helper() {
  return mac_helper::run_as_admin({"--keyhelper-uninstall"}, mac_helper::REMOVE_PROMPT);
}

}  // namespace keylock
