/*
 * Declares the build-time constants the rest of the program reads: identity and package text,
 * webview and updater settings, the permission manifests, the allowed-command table and the
 * default window icon. Only declarations live here, and each value is defined where the build
 * produces it.
 */
#pragma once
// Constants generated from app/config/ when the program is built (lumarel_gen_context).

#include <cstdint>
#include <span>
#include <string_view>

#include "context/permissions.hpp"

namespace lumarel_lib::generated {

// One row of the allowed-command table. The command field has the form of the keys
// PermissionAuthority::check looks up, which carry no "shell:" prefix.
struct TableEntry {
  std::string_view command;  // "<family>|<command>"
  bool local_only;
  std::span<const std::string_view> windows;
};

extern const std::string_view PRODUCT_NAME;
extern const std::string_view VERSION;
extern const std::string_view IDENTIFIER;
extern const std::string_view DEV_URL;
extern const std::string_view FRONTEND_DIST;
extern const bool MACOS_PRIVATE_API;
extern const bool GLOBAL_API;
extern const std::string_view CSP;
extern const bool FREEZE_PROTOTYPE;
extern const bool POLICY_CHANGES_ALLOWED;
extern const bool ASSET_PROTOCOL;
extern const std::span<const std::string_view> BUNDLE_ICONS;
extern const std::string_view LICENCE;
extern const std::span<const std::string_view> UPDATER_ENDPOINTS;
extern const std::string_view UPDATER_PUBKEY;
extern const std::string_view UPDATER_INSTALL_MODE;
extern const std::string_view PACKAGE_NAME;
extern const std::string_view DESCRIPTION;
extern const std::string_view AUTHORS;
extern const std::span<const Manifest> MANIFESTS;
extern const std::span<const TableEntry> COMMAND_TABLE;
extern const std::uint32_t ICON_WIDTH;
extern const std::uint32_t ICON_HEIGHT;
extern const std::span<const std::uint8_t> ICON_RGBA;

}  // namespace lumarel_lib::generated
