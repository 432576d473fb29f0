#pragma once
// The root side of installing the keyboard helper: copy the staged bundle into a root-owned work
// directory, check it, move it into place and hand its job to launchd.

#include <chrono>
#include <string>
#include <vector>

#include "keylock/mac_helper/bundle.hpp"
#include "platform/process.hpp"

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

// The launchd job file's text.
std::string plist();

// Owner root:wheel, then mode.
TextResult root_own(const std::string& path, unsigned mode);

// Runs launchctl with arguments and gives what it did. A launchctl that cannot be started ends the
// process: it is part of the system.
platform::ProcessResult launchctl(const std::vector<std::string>& arguments);

// Installs the staged bundle as the helper when its files have the digest the application took.
TextResult install(const std::string& staged, const std::string& digest);

}  // namespace keylock::mac_helper
