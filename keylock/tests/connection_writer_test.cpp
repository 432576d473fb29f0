// A connection's writing end over a real socket pair: lines go straight out when nothing waits
// before them, what the socket does not take goes out later in order, and a peer that does not
// read never holds up the thread that produced a line.

#include "keylock/helper/connection_writer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace keylock::mac_helper {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
// The smallest send buffer the kernel grants; a line this long never fits it whole.
constexpr int kSmallSendBuffer = 1;
constexpr std::size_t kLongLine = 256 * 1024;

// Numbered lines, so that order and loss both show.
std::string numbered(std::size_t i) { return "line " + std::to_string(i) + "\n"; }

// A writer on one end of a socket pair and the peer on the other, which reads only when told.
class Pair {
 public:
  explicit Pair(std::size_t max_queued, bool small_buffer = false) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (small_buffer) {
      EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &kSmallSendBuffer, sizeof kSmallSendBuffer), 0);
    }
    peer_ = fds[1];
    writer = std::make_unique<ConnectionWriter>(fds[0], max_queued);
    writer->start();
  }
  ~Pair() {
    writer.reset();
    ::close(peer_);
  }

  // Bytes the peer could read now.
  std::size_t unread() const {
    int n = 0;
    EXPECT_EQ(::ioctl(peer_, FIONREAD, &n), 0);
    return static_cast<std::size_t>(n);
  }
  // What the peer can read without waiting.
  std::string read_now() {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(peer_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
      out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }
  // Up to `most` bytes, waiting for them within the (real-time) wait; "" at the end of the stream.
  std::string read_some(std::size_t most) {
    pollfd p{peer_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return "";
    std::string out(most, '\0');
    ssize_t n = ::recv(peer_, out.data(), most, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  // Everything until `size` bytes came or the stream ended.
  std::string read_until(std::size_t size) {
    std::string out;
    while (out.size() < size) {
      std::string got = read_some(64 * 1024);
      if (got.empty()) break;
      out += got;
    }
    return out;
  }

  // Runs the producer on a thread of its own; true when it finished within the wait. A producer
  // blocked on the peer fails the test instead of hanging it: the peer's end is shut down to
  // free it.
  bool finishes(const std::function<void()>& producer) {
    auto done = std::async(std::launch::async, producer);
    if (done.wait_for(kWait) == std::future_status::ready) return true;
    ::shutdown(peer_, SHUT_RDWR);
    return false;
  }

  std::unique_ptr<ConnectionWriter> writer;

 private:
  int peer_ = -1;
};

// With nothing waiting before it, a line is in the socket by the time the call returns: it
// never waits for the writer thread to wake.
TEST(ConnectionWriterTest, ALineToAnIdleConnectionIsInTheSocketWhenTheCallReturns) {
  Pair pair(64 * 1024);
  struct Case {
    const char* name;
    void (ConnectionWriter::*write)(std::string_view);
  };
  for (const Case& c : {Case{"reply", &ConnectionWriter::reply}, Case{"event", &ConnectionWriter::event}}) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < 3; ++i) {
      ((*pair.writer).*c.write)(numbered(i));
      EXPECT_EQ(pair.read_now(), numbered(i));
    }
  }
}

// A line the socket takes only in part: its remainder goes out whole before any later line,
// whether those come while the remainder waits or after.
TEST(ConnectionWriterTest, APartialWritesRemainderGoesOutBeforeLaterLines) {
  Pair pair(1024 * 1024, /*small_buffer=*/true);
  const std::string long_line = std::string(kLongLine - 1, 'x') + "\n";
  std::string expected = long_line;
  ASSERT_TRUE(pair.finishes([&] {
    pair.writer->event(long_line);
    for (std::size_t i = 0; i < 100; ++i) pair.writer->event(numbered(i));
  }));
  // The socket really took only part of it.
  EXPECT_GT(pair.unread(), 0u);
  EXPECT_LT(pair.unread(), long_line.size());
  for (std::size_t i = 0; i < 100; ++i) expected += numbered(i);
  EXPECT_EQ(pair.read_until(expected.size()), expected);
  // Once it is out, the connection goes on.
  pair.writer->reply(numbered(100));
  EXPECT_EQ(pair.read_until(numbered(100).size()), numbered(100));
}

// The peer makes room while a remainder is still being written: a line that comes then waits
// behind the remainder, though the socket would take it at once.
TEST(ConnectionWriterTest, ALineNeverCutsIntoARemainderBeingWritten) {
  Pair pair(1024 * 1024, /*small_buffer=*/true);
  for (std::size_t round = 0; round < 200; ++round) {
    const std::string long_line = std::string(kLongLine / 8, static_cast<char>('a' + round % 26)) + "\n";
    pair.writer->event(long_line);
    std::string got = pair.read_some(4096);
    pair.writer->event(numbered(round));
    const std::string expected = long_line + numbered(round);
    got += pair.read_until(expected.size() - got.size());
    ASSERT_TRUE(got == expected) << "round " << round;
  }
}

// Lines written while the peer does not read, then reads slowly, then keeps up, all arrive once
// and in order: the direct writes and the writer thread's never overtake each other.
TEST(ConnectionWriterTest, LinesKeepTheirOrderWhileThePeerReadsSlowlyThenFast) {
  Pair pair(4 * 1024 * 1024, /*small_buffer=*/true);
  constexpr std::size_t kStalled = 5000;  // far more than the socket holds
  constexpr std::size_t kSlow = 2000;
  constexpr std::size_t kFast = 2000;
  std::string expected;
  for (std::size_t i = 0; i < kStalled + kSlow + kFast; ++i) expected += numbered(i);

  // Nobody reads: the producer still finishes.
  ASSERT_TRUE(pair.finishes([&] {
    for (std::size_t i = 0; i < kStalled; ++i) pair.writer->event(numbered(i));
  }));
  std::string got;
  std::thread producer([&] {
    for (std::size_t i = kStalled; i < kStalled + kSlow; ++i) {
      pair.writer->event(numbered(i));
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  // Slowly: small reads with pauses, while the producer adds more.
  while (got.size() < expected.size() / 4) {
    std::string part = pair.read_some(512);
    if (part.empty()) break;
    got += part;
    std::this_thread::sleep_for(100us);
  }
  producer.join();
  // Then keeping up: each line is read before the next is written, so most go straight out.
  got += pair.read_until(expected.find(numbered(kStalled + kSlow)) - got.size());
  for (std::size_t i = kStalled + kSlow; i < kStalled + kSlow + kFast; ++i) {
    pair.writer->event(numbered(i));
    got += pair.read_until(numbered(i).size());
  }
  EXPECT_FALSE(pair.writer->overflowed());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// Events behind the gate come after the reply written while it was closed, or not at all.
TEST(ConnectionWriterTest, EventsBehindTheGateFollowTheReplyOrAreDropped) {
  for (bool write_held : {true, false}) {
    SCOPED_TRACE(write_held ? "written" : "dropped");
    Pair pair(64 * 1024);
    pair.writer->close_gate();
    pair.writer->event(numbered(1));
    pair.writer->event(numbered(2));
    pair.writer->reply(numbered(0));
    EXPECT_EQ(pair.read_now(), numbered(0));
    pair.writer->open_gate(write_held);
    pair.writer->event(numbered(3));
    std::string expected = write_held ? numbered(1) + numbered(2) + numbered(3) : numbered(3);
    EXPECT_EQ(pair.read_until(expected.size()), expected);
  }
}

// A peer that never reads is taken for gone once the lines waiting for it pass the bound: its
// socket is shut down, and it reads an unbroken prefix of whole lines, then the end.
TEST(ConnectionWriterTest, APeerThatNeverReadsOverflowsTheBoundAndIsShutDown) {
  constexpr std::size_t kBound = 4096;
  Pair pair(kBound, /*small_buffer=*/true);
  std::size_t written = 0;
  ASSERT_TRUE(pair.finishes([&] {
    while (!pair.writer->overflowed() && written < 100000) pair.writer->event(numbered(written++));
  }));
  ASSERT_TRUE(pair.writer->overflowed());
  std::string got = pair.read_until(SIZE_MAX);
  got.erase(got.rfind('\n') + 1);  // a line cut short by the shutdown
  std::string expected;
  std::size_t lines = 0;
  while (expected.size() < got.size()) expected += numbered(lines++);
  EXPECT_EQ(got, expected);
  EXPECT_LT(lines, written);
  // Nothing more goes out.
  pair.writer->reply(numbered(written));
  EXPECT_EQ(pair.read_now(), "");
}

}  // namespace
}  // namespace keylock::mac_helper
