#pragma once
// The helper's command-line roles, chosen by the first program argument.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keylock/helper/bundle.hpp"

namespace keylock::mac_helper {

// The role flags, each matched exactly.
inline constexpr std::string_view ROLE_DAEMON = "--keyhelper";
inline constexpr std::string_view ROLE_INSTALL = "--keyhelper-install";
inline constexpr std::string_view ROLE_UNINSTALL = "--keyhelper-uninstall";
inline constexpr std::string_view ROLE_WRITE_BUNDLE = "--keyhelper-write-bundle";
inline constexpr std::string_view ROLE_CHECK_ACCESS = "--keyhelper-check-access";
inline constexpr std::string_view ROLE_REQUEST_ACCESS = "--keyhelper-request-access";

// Runs the role named by args[0] (the program arguments after the program's name) and gives its
// exit code; nothing when args[0] names no role.
std::optional<std::int32_t> main_from_args(const std::vector<std::string>& args);

// One line per role: its flag, its arguments and what it does, for the programs' help.
std::string roles_usage();

// 0 on success; on failure writes "lumarel keyhelper: {message}" to standard error and gives 1.
std::int32_t report(const TextResult& result);

}  // namespace keylock::mac_helper
