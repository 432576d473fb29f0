#pragma once
// The keyboard helper's application bundle: writing one from the running executable, listing its
// files, digesting them, and staging a signed bundle for installation.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keylock/helper/protocol.hpp"
#include "keylock/lib.hpp"
#include "platform/expected.hpp"

namespace keylock::mac_helper {

inline constexpr std::string_view BUNDLE_NAME = "Lumarel Keyboard Helper.app";
inline constexpr std::string_view EXECUTABLE_NAME = "lumarel-keyhelper";
// Relative to the Contents folder of the running application bundle.
inline constexpr std::string_view EMBEDDED_HELPER = "Helpers/Lumarel Keyboard Helper.app";
inline constexpr std::string_view STAGING_PREFIX = "lumarel-keyhelper-";
inline constexpr const char* SIGN_IDENTITY_VARIABLE = "LUMAREL_SIGN_IDENTITY";
inline constexpr std::string_view DEV_IDENTITY = "Lumarel Dev";
inline constexpr std::string_view ADHOC_IDENTITY = "-";

// Success, or the failure's text.
using TextResult = platform::Expected<void, std::string>;

// A property list document around body, the key lines each ended by a line feed.
std::string plist_document(std::string_view body);
// The bundle's Info.plist, byte for byte.
std::string info_plist();

// Writes a fresh, unsigned helper bundle at bundle. An existing path is replaced only when it is a
// helper bundle that does not hold the running executable.
TextResult write_bundle(const std::string& bundle);

// The bundle's regular files as paths relative to root, sorted component by component.
platform::Expected<std::vector<std::string>, std::string> bundle_files(const std::string& root);
// The recursive step of bundle_files: appends the files under directory to list, unsorted.
TextResult bundle_files_walk(const std::string& root, const std::string& directory,
                             std::vector<std::string>& list);
// Sorts relative paths component by component, each component compared as bytes.
void sort_bundle_paths(std::vector<std::string>& paths);

// 64 lower-case hexadecimal characters over every file's path and content hash.
platform::Expected<std::string, std::string> bundle_digest(const std::string& root);
std::string sha256_hex(std::span<const unsigned char> digest);
// The SHA-256 of a file's contents in hexadecimal; fails with "read {path}: {reason}" when it
// cannot be opened and the reason alone when reading fails.
platform::Expected<std::string, std::string> file_sha256_hex(const std::string& path);

// Copies one regular file's contents and permission bits without following a link at either end.
TextResult copy_bundle_file(const std::string& from, const std::string& to);
// Copies every file of the bundle at from into to, making folders as needed; after_copy, when
// given, then takes each file (its relative path and its copy). Errors name the file they hit.
TextResult copy_bundle(
    const std::string& from, const std::string& to,
    const std::function<TextResult(const std::string& rel, const std::string& copy)>& after_copy = {});

// What the staging steps produce.
struct StagedBundle {
  std::string directory;  // the private staging directory
  std::string bundle;     // the bundle inside it
  std::string digest;
};

// The staging directory of this process: the temporary directory joined with the prefix and the
// process id.
std::string staging_directory();
// Stages a helper bundle: the embedded helper when codesign accepts it, else one written and
// signed on the spot; then digests it. The caller removes the staging directory.
Result<StagedBundle> stage_bundle();
// Writes a bundle at bundle and signs it with signing_identity().
Result<void> build_signed_bundle(const std::string& bundle);
// LUMAREL_SIGN_IDENTITY when it holds more than white space, else "Lumarel Dev" when security
// lists it, else ad hoc.
std::string signing_identity();

// Text decoded as UTF-8 with every invalid sequence replaced by U+FFFD; text without ASCII
// white space at either end.
using platform::text::trim;
using platform::text::utf8_lossy;

}  // namespace keylock::mac_helper
