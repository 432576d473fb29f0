#pragma once
// The updater: the JSON manifest fetched over HTTPS from endpoints tried in order, the version
// compared, the download verified against a minisign public key, and the program replaced.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace lumarel_lib::updates {

template <class T>
using Result = platform::Expected<T, std::string>;

// Checks a minisign signature file (its whole text) over `data` with a minisign public-key file
// (its whole text). Only prehashed ("ED") signatures are accepted, and the trusted comment's
// global signature must hold too.
Result<void> minisign_verify(std::string_view public_key_file, std::string_view signature_file,
                             std::string_view data);

// Whether a minisign signature file's trusted comment names `version` as one of its words
// (releases are signed with a comment such as "lumarel 1.2.0"), so that a manifest cannot offer
// another genuinely signed release as this version. Reads the comment only: the signature itself
// must have been verified.
Result<void> signed_for_version(std::string_view signature_file, std::string_view version);

// Newer by semantic-version precedence; nothing when either text is not a version.
std::optional<bool> newer_version(std::string_view offered, std::string_view current);

// What one HTTPS transfer may take: in all, and at least how fast it must go over any stretch
// of `slow_time`, and the most bytes it may bring.
struct TransferLimits {
  std::chrono::milliseconds total;
  std::size_t slow_bytes_per_second = 1024;
  std::chrono::seconds slow_time{30};
  std::size_t most_bytes;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // HTTPS manifest URLs, tried in order
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string current_version;
  std::filesystem::path target;  // the program the update replaces
  std::string ca_file;           // extra trust anchors; empty: the system's
  TransferLimits manifest_limits{std::chrono::seconds(60), 1024, std::chrono::seconds(30), 1024 * 1024};
  TransferLimits download_limits{std::chrono::minutes(15), 1024, std::chrono::seconds(30),
                                 512u * 1024 * 1024};
};

// The manifest's offer: everything needed to download and install it.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // text of the minisign signature file of the download
};

struct CheckFailure {
  bool no_manifest = false;  // an endpoint answered, and none delivered a manifest
  bool unreachable = false;  // no endpoint could be reached or finish its answer
  std::string text;
};

// Reads a fetched manifest: the offer when its version is newer than `current_version`,
// nothing when it is not, or why the manifest cannot be used.
platform::Expected<std::optional<Update>, CheckFailure> read_manifest(std::string_view body,
                                                                      std::string_view current_version);

class Updater {
 public:
  // A transfer under way when `stop` is requested ends at once, and none starts after it.
  explicit Updater(UpdaterConfig config, std::stop_token stop = {})
      : config_(std::move(config)), stop_(std::move(stop)) {}

  platform::Expected<std::optional<Update>, CheckFailure> check() const;
  // The download's bytes, only once their signature has been verified.
  Result<std::string> download(
      const Update& update,
      const std::function<void(std::size_t, std::optional<std::size_t>)>& progress) const;
  // Replaces the target with `bytes` (mode 0755) in one rename, never writing through a link; a
  // target that is not a regular file (a link, a folder) is refused and left as it is.
  Result<void> install(const Update& update, const std::string& bytes) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
  std::stop_token stop_;
};

// Why a transfer brought no body: `answered` when the server answered with a status other
// than 200, false when it could not be reached, was too slow or sent too much.
struct FetchFailure {
  bool answered = false;
  std::string text;
};

// HTTPS GET of `url` (no other scheme, also after redirects) within `limits`; the body, or why
// not. A body past the limit is stopped as soon as it passes it, and the transfer as soon as
// `stop` is requested.
platform::Expected<std::string, FetchFailure> https_get(
    const std::string& url, const std::string& ca_file, const TransferLimits& limits,
    const std::function<void(std::size_t, std::optional<std::size_t>)>& progress = {},
    std::stop_token stop = {});

}  // namespace lumarel_lib::updates
