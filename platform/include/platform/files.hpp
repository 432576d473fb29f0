#pragma once
// Files of a folder the program owns, written so that no link placed there is followed and no
// reader ever sees half a file.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace platform::files {

struct ReplaceOptions {
  // Permission bits set on the new file itself, whatever the umask; none: 0666 less the umask.
  std::optional<mode_t> mode;
  // Only a regular file already at the target is replaced: a missing target, a link, a folder or
  // any other kind is refused and nothing is written (the folder is not made either).
  bool only_over_regular_file = false;
};

// Writes `bytes` to a new file beside `target` (created exclusively, never through a link),
// flushes it and the folder to disk and renames it over `target`: a link at `target` is
// replaced, its target left untouched, and a crash leaves the old file or the new one. The
// folder is made first when missing. A name taken beside the target is refused, never followed;
// on any failure no temporary file is left. The error says what failed.
Expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                         const ReplaceOptions& options = {});

// The name replace_file gives its temporary files for `target`: the target's name, ".tmp-",
// the writing process's id, "-" and a count.
inline constexpr std::string_view kTempMark = ".tmp-";

// Removes the temporary files that writers which died left in `folder`: those of replace_file
// whose process no longer runs, or is this one. Returns how many were removed.
std::size_t remove_leftovers(const std::filesystem::path& folder);

// The whole of a regular file, read without blocking on a pipe or device put in its place; an
// error when it is missing, not a regular file, larger than `limit` bytes, or cannot be read.
Expected<std::string, std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace platform::files
