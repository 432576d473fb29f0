#pragma once
// The application context: everything the shell needs to start the application, generated
// from app/config/ when the program is built. Nothing in it is read from disk at run time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/embedded.hpp"
#include "context/permissions.hpp"
#include "context/serve.hpp"

namespace lumarel_lib {

struct Identity {
  std::string product_name;  // "Lumarel"
  std::string version;       // "1.1.0"
  std::string identifier;    // "app.lumarel.desktop": bundle identity and data directory name
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // HTTPS manifest URLs, tried in order
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string windows_install_mode;    // "passive"
};

struct Config {
  Identity identity;
  std::string dev_url;        // not used at run time: pages always come from the table
  std::string frontend_dist;  // "../dist"
  bool macos_private_api = false;
  bool global_api = false;
  std::string csp;
  bool freeze_prototype = false;
  bool policy_changes_allowed = true;  // the shell adds hashes and nonces to served pages
  bool asset_protocol = false;
  std::vector<std::string> bundle_icons;
  std::string licence;
  UpdaterSettings updater;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string version_text;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 8-bit RGBA, straight alpha, rows from top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class AppContext {
 public:
  AppContext(Config config, PackageInfo package, Icon icon, PermissionAuthority permissions,
             std::unique_ptr<EmbeddedFiles> assets);

  const Config& config() const { return config_; }
  const PackageInfo& package_info() const { return package_; }
  const Icon& default_window_icon() const { return icon_; }
  const PermissionAuthority& permissions() const { return permissions_; }
  const EmbeddedFiles& assets() const { return *assets_; }

  // Serves a request of the application's origin under the configured policy.
  platform::Expected<Response, std::string> serve(std::string_view url) const {
    return lumarel_lib::serve(*assets_, config_.csp, url);
  }

 private:
  Config config_;
  PackageInfo package_;
  Icon icon_;
  PermissionAuthority permissions_;
  std::unique_ptr<EmbeddedFiles> assets_;
};

// Parses "major.minor.patch[-pre][+build]"; nothing when the text is not a version.
std::optional<SemVer> parse_semver(std::string_view text);

namespace run {
// Builds the whole context from the generated constants and the embedded files start-up made.
AppContext inner(const EmbeddedFiles& assets);
}  // namespace run

}  // namespace lumarel_lib
