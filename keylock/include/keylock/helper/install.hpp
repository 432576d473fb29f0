#pragma once
// The root side of installing the keyboard helper: copy the staged bundle into a root-owned work
// directory, check it, move it into place and hand its job to the system service manager
// (systemd on Linux, launchd on macOS).

#include <chrono>
#include <string>
#include <vector>

#include "keylock/helper/bundle.hpp"
#include "platform/service.hpp"

namespace keylock::mac_helper {

inline constexpr std::string_view INSTALL_PROMPT =
    "Lumarel wants to install its keyboard helper so it can lock the keyboard hardware.";
inline constexpr std::string_view REMOVE_PROMPT = "Lumarel wants to remove its keyboard helper.";
// Wait for a new daemon: this many connection attempts, each failed one followed by the pause.
inline constexpr int DAEMON_WAIT_ATTEMPTS = 20;
inline constexpr std::chrono::milliseconds DAEMON_WAIT_PAUSE{150};
inline constexpr std::chrono::milliseconds BOOTOUT_PAUSE{300};

// The launchd service target of the helper's job.
std::string service_target();
// The installed executable inside the installed bundle.
std::string installed_executable();
// The helper's system service: the installed executable in the daemon role, its standard error
// appended to the helper's log file.
platform::service::Job helper_job();

// The launchd job file's text (in keylock_macos, which only the tests of the macOS form link).
std::string plist();

// Owner root:wheel, then mode.
TextResult root_own(const std::string& path, unsigned mode);

// Installs the staged bundle as the helper when its files have the digest the application took.
TextResult install(const std::string& staged, const std::string& digest);

}  // namespace keylock::mac_helper
