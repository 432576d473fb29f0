#pragma once
// Launch at login: the per-user autostart entry that starts the application with "--autostart",
// and the page commands that switch it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace lumarel_lib::updates
