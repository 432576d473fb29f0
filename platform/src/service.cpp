#include "platform/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/slot.hpp"

namespace platform::service {

namespace {

Slot<Manager>& slot() {
  static auto& value = leaked_slot<Manager>([] { return systemd_manager(); });
  return value;
}

std::string os_error(int err) { return std::strerror(err); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::shared_ptr<Manager> current() { return slot().get(); }

std::shared_ptr<Manager> install(std::shared_ptr<Manager> manager) {
  return slot().exchange(std::move(manager));
}

bool definition_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TextResult write_definition(const std::string& path, const std::string& text, std::string_view noun) {
  const std::filesystem::path target(path);
  const std::string next = (target.parent_path() / ("." + target.filename().string() + ".new")).string();
  const std::string write_failed = "write " + std::string(noun) + ": ";
  ::unlink(next.c_str());
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(write_failed + os_error(errno));
  auto fail = [&](std::string message) {
    ::close(fd);
    ::unlink(next.c_str());
    return unexpected(std::move(message));
  };
  if (!write_all(fd, text)) return fail(write_failed + os_error(errno));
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
