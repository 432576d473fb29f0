#include "platform/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

namespace platform::files {

namespace fs = std::filesystem;

namespace {

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The writing process's id in a temporary file's name, when the name is one of ours.
std::optional<pid_t> writer_of(const std::string& name) {
  const auto mark = name.rfind(kTempMark);
  if (mark == std::string::npos || mark == 0) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(mark + kTempMark.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
  const auto count = rest.substr(dash + 1);
  if (count.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return pid;
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// What stands at a name that only a regular file may hold.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "it is a link, not the file itself";
  if (S_ISDIR(mode)) return "it is a folder";
  return "it is not a regular file";
}

}  // namespace

Expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes,
                                         const ReplaceOptions& options) {
  static std::atomic<std::uint64_t> counter{0};
  const auto fail = [&](const std::string& why) {
    return unexpected("cannot write " + target.string() + ": " + why);
  };
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("not a file name");
  if (!options.only_over_regular_file) {
    std::error_code ec;
    fs::create_directories(folder, ec);
  }
  // One open folder for the new file, the rename and the sync, whatever happens to its path.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(error_text(errno));
  const Closer dir_closer{dir};
  if (options.only_over_regular_file) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(kind_of(st.st_mode));
  }
  const std::string temp =
      name + std::string(kTempMark) + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // Private until its mode is set, when one is asked for.
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          options.mode ? 0600 : 0666);
  if (fd < 0) {
    // Not ours, whatever it is: neither followed nor removed.
    if (errno == EEXIST) return fail("the name " + (folder / temp).string() + " beside it is taken");
    return fail(error_text(errno));
  }
  int failed = 0;
  if (options.mode && ::fchmod(fd, *options.mode) != 0) failed = errno;
  for (std::size_t done = 0; !failed && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      failed = errno;
    else if (n == 0)
      failed = EIO;
    else
      done += static_cast<std::size_t>(n);
  }
  if (!failed && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && !failed) failed = errno;
  if (!failed && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) failed = errno;
  if (failed) {
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(error_text(failed));
  }
  // The new name on disk too. The rename is done either way: a folder that will not sync (some
  // file systems refuse) changes nothing that a reader sees.
  (void)::fsync(dir);
  return {};
}

std::size_t remove_leftovers(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = writer_of(it->path().filename().string());
    if (!pid) continue;
    // A live writer other than this process may be about to rename its file.
    if (*pid != ::getpid() && (::kill(*pid, 0) == 0 || errno == EPERM)) continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec))) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Expected<std::string, std::string> read_small_file(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unexpected("cannot read " + path.string() + ": " + error_text(errno));
  const Closer closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected("cannot read " + path.string() + ": " + error_text(errno));
  if (!S_ISREG(st.st_mode)) return unexpected("cannot read " + path.string() + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return unexpected("cannot read " + path.string() + ": larger than " + std::to_string(limit) + " bytes");
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected("cannot read " + path.string() + ": " + error_text(errno));
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > limit)
      return unexpected("cannot read " + path.string() + ": larger than " + std::to_string(limit) + " bytes");
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace platform::files
