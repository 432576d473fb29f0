/*
 * Wraps the socket calls for Unix stream sockets: a listener or a connection built from a
 * filesystem path, with failures returned as strerror text, plus loops that push a whole buffer
 * through send or write. UniqueFd owns one descriptor and closes it when replaced or closed.
 */
#include "platform/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // exchange clears the member before closing, so a second call returns 0 instead of closing
  // again.
  return ::close(std::exchange(fd_, -1));
}

namespace {

// Calls write until all of data is gone, past interruptions and short writes.
template <class Write>
bool write_fully(std::string_view data, Write write) {
  while (!data.empty()) {
    const ssize_t n = write(data);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Unexpected<std::string> failure(int error) { return Unexpected<std::string>(std::strerror(error)); }

Expected<UniqueFd, std::string> unix_socket(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, so a path exactly its size is already too long.
  if (path.size() >= sizeof address.sun_path) return failure(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure(errno);
  return fd;
}

}  // namespace

Expected<UniqueFd, std::string> listen_unix(const std::string& path, int backlog) {
  sockaddr_un address;
  auto fd = unix_socket(path, address);
  if (!fd) return fd;
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd->get(), backlog) != 0) {
    return failure(errno);
  }
  return fd;
}

Expected<UniqueFd, std::string> connect_unix(const std::string& path) {
  sockaddr_un address;
  auto fd = unix_socket(path, address);
  if (!fd) return fd;
  int r;
  do {
    r = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return failure(errno);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  return write_fully(
      data, [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

bool write_all(int fd, std::string_view data) {
  return write_fully(data, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

}  // namespace platform
