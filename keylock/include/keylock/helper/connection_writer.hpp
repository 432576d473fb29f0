#pragma once
// The writing end of one daemon connection. A line goes straight into the socket, on the thread
// that produced it, when nothing is waiting before it and the socket takes it without blocking;
// whatever the socket does not take waits in a bounded queue that the connection's own writer
// thread hands on. So lines keep their order, and no thread but the writer ever blocks on a
// peer that does not read.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.hpp"

namespace keylock::mac_helper {

class ConnectionWriter {
 public:
  // Owns fd and closes it when destroyed. max_queued: the bytes that may wait for the peer
  // (queued, being written, or behind the gate) before the peer is taken for gone.
  ConnectionWriter(int fd, std::size_t max_queued);
  ~ConnectionWriter();
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // Starts the writer thread; throws std::system_error when it cannot be made.
  void start();

  // One whole line (with its line feed). Replies are never held back; events wait behind the
  // gate while it is closed.
  void reply(std::string_view line);
  void event(std::string_view line);

  // Holds events back while a lock is being granted, so that the "locked" reply comes first.
  void close_gate();
  // Writes what waited behind the gate, in order, or drops it (a seizure that failed has no
  // events to give).
  void open_gate(bool write_held);

  // The peer let too much pile up: its socket was shut down, which ends the connection.
  bool overflowed();

  // Takes no more lines, lets the writer hand out what waits until the deadline, then ends the
  // stream's writing half so that the peer reads a clean end after its last line.
  void finish(platform::Instant deadline);

 private:
  std::size_t pending() const { return queue_.size() + in_flight_ + held_.size(); }
  void enqueue(std::string_view text);
  std::size_t send_now(std::string_view text);
  void overflow();
  void run();
  bool write_all(const std::string& text, std::unique_lock<std::mutex>& lk);

  std::mutex mutex_;
  std::condition_variable cv_;
  const int fd_;
  const std::size_t max_queued_;
  std::string queue_;          // bytes not yet handed to the writer thread
  std::size_t in_flight_ = 0;  // bytes the writer thread has yet to get into the socket
  std::string held_;           // events behind the gate
  bool gate_closed_ = false;
  bool closing_ = false;  // the connection ends: no new lines
  bool dead_ = false;     // the peer is gone or stopped reading: nothing more goes out
  bool done_ = false;     // the writer thread has stopped
  bool overflowed_ = false;
  std::thread thread_;
};

}  // namespace keylock::mac_helper
