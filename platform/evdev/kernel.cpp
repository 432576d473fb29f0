#include "platform/evdev/kernel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::evdev {

namespace {

class SystemKernel final : public Kernel {
 public:
  std::optional<std::vector<std::string>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (auto* entry = ::readdir(d)) names.emplace_back(entry->d_name);
    ::closedir(d);
    return names;
  }

  int open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Reading is what most of the work needs; a node that may only be read is opened so.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }

  int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }

  int ioctl(int fd, unsigned long request, void* arg) override {
    int r = ::ioctl(fd, request, arg);
    return r < 0 ? -errno : r;
  }

  long read(int fd, void* buffer, std::size_t size) override {
    ssize_t n = ::read(fd, buffer, size);
    return n < 0 ? -errno : n;
  }

  long write(int fd, const void* buffer, std::size_t size) override {
    ssize_t n = ::write(fd, buffer, size);
    return n < 0 ? -errno : n;
  }

  int watch_folder(const std::string& dir, std::uint32_t mask) override {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -errno;
    if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
      int err = errno;
      ::close(fd);
      return -err;
    }
    return fd;
  }
};

}  // namespace

std::shared_ptr<Kernel> system_kernel() {
  static auto* kernel = new std::shared_ptr<Kernel>(std::make_shared<SystemKernel>());
  return *kernel;
}

}  // namespace platform::evdev
