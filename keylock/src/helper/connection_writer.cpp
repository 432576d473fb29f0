#include "keylock/helper/connection_writer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace keylock::mac_helper {

ConnectionWriter::ConnectionWriter(int fd, std::size_t max_queued) : fd_(fd), max_queued_(max_queued) {}

ConnectionWriter::~ConnectionWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard g(mutex_);
      closing_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  ::close(fd_);
}

void ConnectionWriter::start() {
  thread_ = std::thread([this] { run(); });
}

void ConnectionWriter::reply(std::string_view line) {
  std::lock_guard g(mutex_);
  enqueue(line);
}

void ConnectionWriter::event(std::string_view line) {
  std::lock_guard g(mutex_);
  if (gate_closed_) {
    if (dead_ || closing_) return;
    held_ += line;
    if (pending() > max_queued_) overflow();
    return;
  }
  enqueue(line);
}

void ConnectionWriter::close_gate() {
  std::lock_guard g(mutex_);
  gate_closed_ = true;
}

void ConnectionWriter::open_gate(bool write_held) {
  std::lock_guard g(mutex_);
  gate_closed_ = false;
  std::string held = std::exchange(held_, {});
  if (write_held && !held.empty()) enqueue(held);
}

bool ConnectionWriter::overflowed() {
  std::lock_guard g(mutex_);
  return overflowed_;
}

void ConnectionWriter::finish(platform::Instant deadline) {
  {
    auto clk = platform::clock();
    std::unique_lock lk(mutex_);
    closing_ = true;
    cv_.notify_all();
    if (!clk->wait_until(lk, cv_, deadline, [&] { return done_; })) {
      // The peer does not read: wake the writer from its send.
      dead_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
  }
  if (thread_.joinable()) thread_.join();
  ::shutdown(fd_, SHUT_WR);
}

// Under mutex_.
void ConnectionWriter::enqueue(std::string_view text) {
  if (dead_ || closing_) return;
  // With nothing before it, the line need not wait for the writer thread to wake.
  if (queue_.empty() && in_flight_ == 0) {
    text.remove_prefix(send_now(text));
    if (dead_ || text.empty()) return;
  }
  // A backlog past the bound means the peer stopped reading; a single long line alone is fine.
  if (pending() > 0 && pending() + text.size() > max_queued_) {
    overflow();
    return;
  }
  queue_ += text;
  cv_.notify_all();
}

// What the socket takes of text at once, without waiting. Under mutex_, which keeps any other
// line from going out between this one's first part and its remainder.
std::size_t ConnectionWriter::send_now(std::string_view text) {
  for (;;) {
    ssize_t n = ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // As a failed write of the writer thread: nothing more goes out.
    dead_ = true;
    queue_.clear();
    cv_.notify_all();
    return 0;
  }
}

// Under mutex_.
void ConnectionWriter::overflow() {
  overflowed_ = true;
  dead_ = true;
  queue_.clear();
  held_.clear();
  ::shutdown(fd_, SHUT_RDWR);
  cv_.notify_all();
}

void ConnectionWriter::run() {
  std::unique_lock lk(mutex_);
  for (;;) {
    cv_.wait(lk, [&] { return dead_ || closing_ || !queue_.empty(); });
    if (dead_ || queue_.empty()) break;
    std::string batch = std::exchange(queue_, {});
    in_flight_ = batch.size();
    lk.unlock();
    bool sent = write_all(batch, lk);
    in_flight_ = 0;
    if (!sent) {
      dead_ = true;
      queue_.clear();
    }
  }
  done_ = true;
  cv_.notify_all();
}

// Write errors end the writing (the connection ends when its next read fails). MSG_NOSIGNAL
// keeps a peer that went away from killing the daemon with SIGPIPE. Returns with lk locked.
bool ConnectionWriter::write_all(const std::string& text, std::unique_lock<std::mutex>& lk) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lk.lock();
      return false;
    }
    done += static_cast<std::size_t>(n);
    std::lock_guard g(mutex_);
    in_flight_ = text.size() - done;
  }
  lk.lock();
  return true;
}

}  // namespace keylock::mac_helper
