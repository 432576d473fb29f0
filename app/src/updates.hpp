#pragma once
// Launch at login: the per-user autostart entry that starts the application with "--autostart",
// and the page commands that switch it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "updater.hpp"
#include "webshell/app.hpp"

namespace lumarel_lib::updates {

// The argument the autostart entry passes; nothing else passes it.
inline constexpr const char* kAutostartArg = "--autostart";

// True when any element of `args` (the program path included) is exactly "--autostart".
bool launched_at_login(const std::vector<std::string>& args);
// The same for this process's own argument list.
bool launched_at_login();

// The launch-at-login facility: an XDG autostart entry "<identifier>.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when that is unset or not absolute).
class LaunchAtLogin {
 public:
  // `executable` empty: this process's own executable, looked up when enabling.
  LaunchAtLogin(std::string identifier, std::string name, std::filesystem::path executable = {},
                std::vector<std::string> args = {kAutostartArg});

  virtual ~LaunchAtLogin() = default;

  virtual webshell::Result<void> enable() const;
  virtual webshell::Result<void> disable() const;
  virtual webshell::Result<bool> is_enabled() const;

  // Where the entry lives, or why that cannot be known.
  webshell::Result<std::filesystem::path> entry_path() const;
  // The entry's text for `executable`; an error when the path cannot be written in one.
  webshell::Result<std::string> entry_text(const std::filesystem::path& executable) const;

 private:
  std::string identifier_;
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

// Registers a LaunchAtLogin for the application (its identifier and name) as managed state.
std::shared_ptr<webshell::Plugin> launch_at_login_plugin();

// The commands get_autostart and set_autostart.
bool get_autostart(const webshell::App& app);
webshell::Result<bool> set_autostart(const webshell::App& app, bool enabled);

// ---- Update checks and installation.

// What the pages learn of an update.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
};
webshell::Json to_json(const UpdateInfo& info);

// What a check gives: the update found, none, or why not.
using CheckResult = webshell::Result<std::optional<UpdateInfo>>;

// The update found by the latest check, with everything needed to install it, and the check the
// pages asked for while it runs; one per application.
struct Pending {
  std::mutex mutex;
  std::optional<Update> update;
  bool checking = false;                                         // under mutex
  std::vector<std::function<void(const CheckResult&)>> waiting;  // under mutex
};
std::shared_ptr<Pending> pending(const webshell::App& app);

// The updater's settings for this application (managed state, registered at start-up).
std::shared_ptr<UpdaterConfig> updater_config(std::vector<std::string> endpoints, std::string pubkey,
                                              std::string current_version);

// The error of a check that reached no update server (offline, or every server too slow).
inline constexpr std::string_view kUnreachable = "The update server could not be reached.";
// Runs update work (a check or an installation the page asked for) on a thread of its own, owned
// by background(app): it waits on the network, and the workers of the async runtime must stay
// free for the pages. Once the application ends the work is dropped (its page call is rejected).
void run_update_task(const webshell::App& app, std::function<void()> body);

// True when no lock session runs.
bool idle(const webshell::App& app);
// Checks, stores the result in pending(app) and announces a found update with "update-available".
CheckResult check(const webshell::App& app);
// A check for the pages, on a thread of its own (owned by background(app)); `answer` gets its
// result. While one runs, a request joins it and gets the same result: one check at a time,
// however often the pages ask. Once the application ends nothing runs and `answer` is dropped.
void join_check(const webshell::App& app, std::function<void(const CheckResult&)> answer);
// Downloads, verifies and installs the pending update, then restarts the application: at once, or
// once the lock session that began meanwhile has ended (restart_for_update).
webshell::Result<void> install_update(const webshell::App& app);

// Starts the thread "update-checker" (owned by background(app)): a check 20 s after start, then
// every 6 hours while idle.
void spawn_checker(const webshell::App& app);
// The checker's loop; it ends when the application's background threads stop, or when `stop`
// answers true after a sleep (tests only).
void run_checker(const webshell::App& app, const std::function<bool()>& stop);

}  // namespace lumarel_lib::updates
