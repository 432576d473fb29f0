#pragma once
// The application's side of installing the keyboard helper: stage a bundle, run the installer
// role as root behind the system's password prompt, and wait for the new daemon.

#include <string>
#include <string_view>
#include <vector>

#include "keylock/lib.hpp"

namespace keylock::mac_helper {

// Installs or updates the helper and waits for its daemon to answer.
Result<void> install_from_app();

// Runs this executable with arguments as root after the administrator prompt. A prompt the user
// cancelled fails with exactly "cancelled".
Result<void> run_as_admin(const std::vector<std::string>& arguments, std::string_view prompt);

}  // namespace keylock::mac_helper
