/*
 * Writes a job's definition file so that readers see either the old text or the complete new one.
 * The text goes to a hidden sibling opened exclusively without following links, is given root
 * ownership and mode 0644, flushed to disk, then renamed over the target. Every failure after the
 * open closes and removes the sibling and returns a message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/service.hpp"
#include "platform/unix_socket.hpp"

namespace platform::service {

namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

bool FileDefinedManager::defined(const Job& job) const {
  struct stat st {};
  return ::stat(definition_path(job).c_str(), &st) == 0;
}

TextResult FileDefinedManager::define(const Job& job) {
  const std::string path = definition_path(job);
  const std::string text = definition(job);
  const std::filesystem::path target(path);
  // For a target of /a/b.conf the sibling is /a/.b.conf.new, in the same directory so the rename
  // stays on one filesystem.
  const std::string next = (target.parent_path() / ("." + target.filename().string() + ".new")).string();
  const std::string write_failed = "write " + std::string(noun_) + ": ";
  ::unlink(next.c_str());
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(write_failed + os_error(errno));
  auto fail = [&](std::string message) {
    ::close(fd);
    ::unlink(next.c_str());
    return unexpected(std::move(message));
  };
  if (!platform::write_all(fd, text)) return fail(write_failed + os_error(errno));
  if (::fchown(fd, 0, 0) != 0) return fail("chown " + path + ": " + os_error(errno));
  if (::fchmod(fd, 0644) != 0) return fail(os_error(errno));
  if (::fsync(fd) != 0) return fail(write_failed + os_error(errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(next.c_str());
    return unexpected(write_failed + os_error(err));
  }
  if (::rename(next.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(next.c_str());
    return unexpected(write_failed + os_error(err));
  }
  return {};
}

}  // namespace platform::service
