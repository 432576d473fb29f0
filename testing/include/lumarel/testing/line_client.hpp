#pragma once
// A client of a socket that speaks in lines: text out, whole lines back, each wait in real time
// and generous.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "lumarel/testing/wait.hpp"
#include "platform/unix_socket.hpp"

namespace lumarel::testing {

class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    auto connected = platform::connect_unix(path);
    EXPECT_TRUE(connected) << path << ": " << (connected ? "" : connected.error());
    if (connected) fd_ = std::move(connected).value();
  }

  int fd() const { return fd_.get(); }
  void send(std::string_view text) { EXPECT_TRUE(platform::send_all(fd_.get(), text)); }
  // The next line with its newline, or "" when none comes within the wait.
  std::string line(std::chrono::milliseconds wait = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return out;
      }
      if (!read_some(deadline)) return "";
    }
  }
  // True once the peer ends the stream within the wait; unread lines are dropped.
  bool ended(std::chrono::milliseconds wait = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (read_some(deadline)) buffer_.clear();
    return eof_;
  }

 private:
  // Appends what arrives before the deadline; false at the end of the stream, on an error or
  // when nothing came in time.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    eof_ = n == 0;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  platform::UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace lumarel::testing
