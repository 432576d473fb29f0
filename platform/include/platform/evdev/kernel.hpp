#pragma once
// The few kernel calls the evdev HID layer makes, as a seam: the real kernel in production, a
// fake device world in tests. Every call answers as the system call does, a failure as the
// negative errno.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::evdev {

class Kernel {
 public:
  virtual ~Kernel() = default;
  // The entry names of a folder, in the order the folder gives them; nothing when it cannot be read.
  virtual std::optional<std::vector<std::string>> list(const std::string& dir) = 0;
  // Opens a device node non-blocking and close-on-exec, for reading and, where allowed, writing:
  // a descriptor or -errno.
  virtual int open(const std::string& path) = 0;
  virtual int close(int fd) = 0;
  // An evdev ioctl. Requests that take a number (EVIOCGRAB) carry it as the pointer's value,
  // as the system call does. The ioctl's result or -errno.
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // Bytes read or -errno (-EAGAIN when nothing waits).
  virtual long read(int fd, void* buffer, std::size_t size) = 0;
  // Writes event records into the device, which the kernel handles as the device's own events:
  // bytes written or -errno (-EBADF on a descriptor opened for reading only).
  virtual long write(int fd, const void* buffer, std::size_t size) = 0;
  // A non-blocking inotify descriptor watching dir for mask, or -errno.
  virtual int watch_folder(const std::string& dir, std::uint32_t mask) = 0;
};

// The running kernel.
std::shared_ptr<Kernel> system_kernel();

}  // namespace platform::evdev
