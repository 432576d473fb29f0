#pragma once
// Owned descriptors, writing a whole buffer, and the few Unix-socket steps the helper's client and
// daemon share.

#include <string>
#include <string_view>
#include <utility>

#include "platform/expected.hpp"

namespace platform {

// A file descriptor closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and returns close's own result, which can carry a delayed write error.
  int close();

 private:
  int fd_ = -1;
};

// A stream socket bound to path and listening; the error is strerror's text.
Expected<UniqueFd, std::string> listen_unix(const std::string& path, int backlog);

// A stream socket connected to path; the error is strerror's text.
Expected<UniqueFd, std::string> connect_unix(const std::string& path);

// Writes all of data, retrying after interruptions and short writes, without SIGPIPE.
// False with errno set when the peer is gone or the socket failed.
bool send_all(int fd, std::string_view data);

// The same for files and pipes, with write(2). False with errno set.
bool write_all(int fd, std::string_view data);

}  // namespace platform
