// The daemon in-process on manual time: the exit timers never free a lock granted meanwhile,
// the time limit follows the clock, and the first line after "lock" is always its reply.

#include "keylock/helper/daemon.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumarel/testing/helper_daemon.hpp"
#include "lumarel/testing/threads.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/clock.hpp"
#include "platform/hid.hpp"
#include "platform/paths.hpp"
#include "platform/sim/hid.hpp"

namespace keylock::mac_helper {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = lumarel::testing::kPatience;
using Client = lumarel::testing::DaemonClient;

const std::string kLocked = write_message(event_reply("locked"));
const std::string kReleased = write_message(event_reply("released"));

// A daemon on its own thread, in a private folder, on manual time.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace();
    world_ = std::make_shared<platform::sim::HidWorld>();
    world_->add_device(platform::sim::keyboard_spec("Keyboard", "USB", 1, 2, 3));
    hid_.emplace(world_);
    clock_ = std::make_shared<platform::ManualClock>();
    scoped_clock_.emplace(clock_);
  }

  void start(platform::hid::Access access = platform::hid::Access::Granted,
             std::chrono::nanoseconds time_limit = TIME_LIMIT) {
    world_->set_access(access);
    DaemonOptions options = options_;
    options.time_limit = time_limit;
    options.log = [this](std::string_view line) {
      std::lock_guard g(mutex_);
      log_.emplace_back(line);
      cv_.notify_all();
    };
    options.exit_process = [this](int status) {
      std::lock_guard g(mutex_);
      exits_.push_back(status);
      cv_.notify_all();
    };
    ASSERT_TRUE(daemon_.start(options));
  }

  void TearDown() override {
    if (daemon_.running()) {
      EXPECT_EQ(daemon_.stop(), 0);
    }
    scoped_clock_.reset();
    hid_.reset();
    folder_.reset();
  }

  Client client() { return Client(folder_->socket()); }

  // Lets timers that are due run, on real time, then gives what they did.
  std::vector<int> exits_after(std::chrono::nanoseconds advance) {
    clock_->advance(advance);
    std::this_thread::sleep_for(100ms);
    std::lock_guard g(mutex_);
    return exits_;
  }
  // Moves time on in steps until a timer exits (a timer may start its wait only after the reply).
  bool advance_until_exit(std::chrono::nanoseconds step) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    std::unique_lock lk(mutex_);
    while (exits_.empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      clock_->advance(step);
      cv_.wait_for(lk, 10ms);
    }
    return true;
  }
  std::vector<std::string> log() {
    std::lock_guard g(mutex_);
    return log_;
  }
  // Whether the daemon writes this line within the (real-time) wait.
  bool logged(const std::string& line) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, kWait, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }

  // Lock one keyboard, freeing it again, on a connection of its own; true once it was granted.
  bool lock_once_free() {
    Client other = client();
    const std::string busy = write_message(refusal("busy", BUSY_LOCK_TEXT));
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string reply = other.ask(lock_request({}));
      if (reply == kLocked) return other.ask(unlock_request()) == kReleased;
      if (reply != busy) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  DaemonOptions options_;
  std::optional<lumarel::testing::DaemonFolder> folder_;
  std::shared_ptr<platform::sim::HidWorld> world_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::optional<platform::hid::ScopedHid> hid_;
  std::optional<platform::ScopedClock> scoped_clock_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<int> exits_;
  lumarel::testing::DaemonThread daemon_;
};

TEST_F(DaemonTest, RestartTimerSparesALockGrantedMeanwhile) {
  start();
  Client c = client();
  EXPECT_EQ(c.ask(restart_request()), write_message(ok_reply()));
  EXPECT_EQ(c.ask(lock_request({})), kLocked);
  EXPECT_TRUE(exits_after(1s).empty());
  EXPECT_EQ(c.ask(unlock_request()), kReleased);
  EXPECT_TRUE(exits_after(1s).empty());
}

TEST_F(DaemonTest, RestartTimerExitsWhenIdle) {
  start();
  Client c = client();
  EXPECT_EQ(c.ask(restart_request()), write_message(ok_reply()));
  ASSERT_TRUE(advance_until_exit(100ms));
  EXPECT_EQ(exits_after(0s), std::vector<int>{0});
}

TEST_F(DaemonTest, RefusedLockTimerSparesALockGrantedMeanwhile) {
  start();
  world_->set_access(platform::hid::Access::Denied);
  Client a = client();
  EXPECT_EQ(a.ask(lock_request({})), write_message(refusal("permission", PERMISSION_LOCK_TEXT)));
  world_->set_access(platform::hid::Access::Granted);
  Client b = client();
  EXPECT_EQ(b.ask(lock_request({})), kLocked);
  EXPECT_TRUE(exits_after(1s).empty());
}

TEST_F(DaemonTest, AccessPollerWaitsForTheLockToEnd) {
  start(platform::hid::Access::Denied);
  world_->set_access(platform::hid::Access::Granted);
  Client c = client();
  EXPECT_EQ(c.ask(lock_request({})), kLocked);
  EXPECT_TRUE(exits_after(1s).empty());
  EXPECT_TRUE(exits_after(1s).empty());
  EXPECT_EQ(c.ask(unlock_request()), kReleased);
  ASSERT_TRUE(advance_until_exit(1s));
  EXPECT_EQ(log().back(), "lumarel keyhelper: Input Monitoring granted, restarting");
}

TEST_F(DaemonTest, TimeLimitFollowsTheClock) {
  start(platform::hid::Access::Granted, 30min);
  Client c = client();
  EXPECT_EQ(c.ask(lock_request({})), kLocked);
  clock_->advance(29min);
  std::this_thread::sleep_for(50ms);
  world_->press(0, 4);
  EXPECT_EQ(c.line(), write_message(key_event("A")));
  clock_->advance(1min);
  EXPECT_EQ(c.line(), write_message(released_event(REASON_TIME_LIMIT)));
  EXPECT_EQ(c.ask(unlock_request()), write_message(event_reply("idle")));
}

TEST_F(DaemonTest, KeysPressedDuringTheSeizureComeAfterTheLockedReply) {
  start();
  // Each round's keys are bounded: an endless stream outruns a reader on a busy machine, and the
  // daemon rightly cuts a connection whose queue passes its limit.
  constexpr int kKeysARound = 2000;
  std::atomic<bool> typing{true};
  std::atomic<int> to_type{0};
  std::thread typist([&] {
    while (typing) {
      if (to_type.load() > 0) {
        to_type.fetch_sub(1);
        world_->press(0, 4);
      }
      std::this_thread::yield();
    }
  });
  Client c = client();
  for (int i = 0; i < 50; ++i) {
    to_type = kKeysARound;
    EXPECT_EQ(c.ask(lock_request({})), kLocked);
    c.send(unlock_request());
    std::string line;
    do {
      line = c.line();
    } while (line == write_message(key_event("A")));
    EXPECT_EQ(line, kReleased);
  }
  typing = false;
  typist.join();
}

// A lock that follows the end of another is granted, or refused as busy while the first is still
// being let go, but never refused as if another program held the keyboard.
TEST_F(DaemonTest, ALockRightAfterAnotherEndsIsNeverRefusedAsHeldElsewhere) {
  start();
  const std::string busy = write_message(refusal("busy", BUSY_LOCK_TEXT));
  auto lock_when_free = [&](Client& c) {
    std::string reply;
    do {
      reply = c.ask(lock_request({}));
    } while (reply == busy);
    return reply;
  };
  for (int i = 0; i < 30; ++i) {
    auto first = std::make_unique<Client>(folder_->socket());
    ASSERT_EQ(lock_when_free(*first), kLocked);
    first.reset();  // ends without "unlock"
    Client second = client();
    ASSERT_EQ(lock_when_free(second), kLocked);
  }
}

// Key presses cycle through the letters, so that order and loss both show.
std::string letter(std::size_t i) { return std::string(1, static_cast<char>('A' + i % 26)); }
std::uint32_t letter_usage(std::size_t i) { return static_cast<std::uint32_t>(4 + i % 26); }

// More key lines than a connection's socket can hold in flight: the kernel charges at least a
// line's length against the send buffer, and lets one buffer's worth (plus one last send of at
// most half a buffer) be in flight. Sockets start with the same buffer, so a pair tells.
std::size_t more_keys_than_the_socket_holds() {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int sndbuf = 0;
  socklen_t size = sizeof sndbuf;
  EXPECT_EQ(::getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &size), 0);
  ::close(pair[0]);
  ::close(pair[1]);
  return 2 * static_cast<std::size_t>(sndbuf) / write_message(key_event("A")).size();
}

std::size_t unread_bytes(int fd) {
  int n = 0;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return static_cast<std::size_t>(n);
}

// A lock holder that stops reading cannot keep the keyboard: the chord and the time limit free
// it whatever the peer does, and once the peer reads again nothing it was owed is lost.
TEST_F(DaemonTest, AStalledLockHolderCannotKeepTheKeyboard) {
  const std::size_t keys = more_keys_than_the_socket_holds();
  const std::size_t key_line = write_message(key_event("A")).size();
  options_.max_queued_bytes = 4 * keys * key_line;  // room for everything: no overflow here
  start(platform::hid::Access::Granted, 30min);
  struct Case {
    const char* name;
    bool by_chord;
  };
  for (const Case& c : {Case{"escape chord", true}, Case{"time limit", false}}) {
    SCOPED_TRACE(c.name);
    Client holder = client();
    ASSERT_EQ(holder.ask(lock_request({})), kLocked);
    for (std::size_t i = 0; i < keys; ++i) world_->press(0, letter_usage(i));
    if (c.by_chord) {
      world_->press(0, 224);
      world_->press(0, 226);
      world_->press(0, 24);
    } else {
      clock_->advance(30min);
    }
    EXPECT_TRUE(lock_once_free());
    // The keys really were more than the socket could take.
    EXPECT_LT(unread_bytes(holder.fd()), keys * key_line);

    std::size_t got = 0;
    std::string line;
    for (; (line = holder.line()) == write_message(key_event(letter(got))); ++got) {
    }
    if (c.by_chord) {
      EXPECT_EQ(got, keys);
      EXPECT_EQ(line, write_message(escape_event()));
      line = holder.line();
    }
    EXPECT_EQ(line, write_message(released_event(c.by_chord ? REASON_ESCAPE : REASON_TIME_LIMIT)));
    EXPECT_EQ(holder.ask(unlock_request()), write_message(event_reply("idle")));
    if (c.by_chord) {
      for (std::uint32_t usage : {224u, 226u, 24u}) world_->release(0, usage);
    }
  }
}

// A peer that does not read while its replies pile up past the bound is taken for gone: its
// connection ends, what it got is an unbroken prefix, and its lock is released.
TEST_F(DaemonTest, APeerThatNeverReadsLosesItsConnectionAndItsLock) {
  options_.max_queued_bytes = 4096;
  start();
  Client holder = client();
  const std::size_t keys = more_keys_than_the_socket_holds();
  ASSERT_EQ(holder.ask(lock_request({})), kLocked);
  for (std::size_t i = 0; i < keys; ++i) world_->press(0, letter_usage(i));
  EXPECT_TRUE(lock_once_free());
  std::size_t got = 0;
  std::string line;
  for (; (line = holder.line()) == write_message(key_event(letter(got))); ++got) {
  }
  EXPECT_EQ(line, "");  // the end of the stream, not another line
  EXPECT_LT(got, keys);
  EXPECT_TRUE(logged("lumarel keyhelper: connection ended: the client stopped reading"));
}

// A client that keeps reading gets every key, in order, however many come at once.
TEST_F(DaemonTest, AReadingClientGetsEveryKeyInOrder) {
  start();
  Client holder = client();
  const std::size_t keys = 3000;  // well inside the default bound even if the reader lags
  ASSERT_EQ(holder.ask(lock_request({})), kLocked);
  std::vector<std::string> lines;
  const std::string released = write_message(released_event(REASON_ESCAPE));
  std::thread reader([&] {
    for (std::string line; !(line = holder.line()).empty();) {
      lines.push_back(line);
      if (line == released) break;
    }
  });
  for (std::size_t i = 0; i < keys; ++i) world_->press(0, letter_usage(i));
  world_->press(0, 224);
  world_->press(0, 226);
  world_->press(0, 24);
  reader.join();
  ASSERT_EQ(lines.size(), keys + 2);
  for (std::size_t i = 0; i < keys; ++i) ASSERT_EQ(lines[i], write_message(key_event(letter(i)))) << i;
  EXPECT_EQ(lines[keys], write_message(escape_event()));
  EXPECT_EQ(lines[keys + 1], write_message(released_event(REASON_ESCAPE)));
}

// A status reply, as opposed to nothing or the end of the stream.
bool is_status(const std::string& reply) {
  return reply.rfind(R"({"access":"granted","keyboards":[)", 0) == 0;
}

// Silence closes a connection only when it holds nothing: a lock and a watch outlast any pause.
TEST_F(DaemonTest, SilentConnectionsAreClosedUnlessTheyHoldALockOrAWatch) {
  options_.idle_limit = 10s;
  start();
  Client silent = client();
  Client holder = client();
  Client watcher = client();
  Client talker = client();
  ASSERT_EQ(holder.ask(lock_request({})), kLocked);
  ASSERT_EQ(watcher.ask(watch_request()), write_message(event_reply("watching")));
  clock_->advance(6s);
  ASSERT_TRUE(is_status(talker.ask(status_request())));
  clock_->advance(5s);
  EXPECT_TRUE(silent.ended());
  EXPECT_TRUE(is_status(talker.ask(status_request())));
  world_->press(0, 4);
  EXPECT_EQ(holder.line(), write_message(key_event("A")));
  EXPECT_EQ(watcher.ask(watch_request()), write_message(event_reply("watching")));
  // Once its lock is over, a silent holder is closed like any other.
  EXPECT_EQ(holder.ask(unlock_request()), kReleased);
  clock_->advance(11s);
  EXPECT_TRUE(holder.ended());
}

// The end of a lock starts its connection's idle time afresh: a holder whose lock ran out after
// half an hour may still ask, and is closed for silence only a whole idle limit later.
TEST_F(DaemonTest, AHolderWhoseLockRanOutIsStillServed) {
  options_.idle_limit = 10s;
  start(platform::hid::Access::Granted, 30min);
  Client holder = client();
  ASSERT_EQ(holder.ask(lock_request({})), kLocked);
  clock_->advance(30min - 4s);
  // A bystander whose close for silence comes 6 s after the lock's end, 4 s before the holder's.
  Client bystander = client();
  ASSERT_TRUE(is_status(bystander.ask(status_request())));
  clock_->advance(4s);
  ASSERT_EQ(holder.line(), write_message(released_event(REASON_TIME_LIMIT)));
  clock_->advance(7s);
  ASSERT_TRUE(bystander.ended());
  EXPECT_TRUE(is_status(holder.ask(status_request())));
  clock_->advance(10s);
  EXPECT_TRUE(holder.ended());
}

// Whether the daemon has stopped taking what this client sends: a send of no bytes fails once
// the other end has shut its reading side, and carries nothing either way.
bool peer_stopped_reading(int fd) {
  return ::send(fd, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
}

// A connection closed for silence first gets every line that waited for it, then a clean end:
// here a lock holder that stopped reading, whose lock the escape chord ended behind its keys.
TEST_F(DaemonTest, AConnectionClosedForSilenceGetsWhatWasQueuedForItFirst) {
  const std::size_t keys = more_keys_than_the_socket_holds();
  const std::size_t key_line = write_message(key_event("A")).size();
  options_.max_queued_bytes = 4 * keys * key_line;  // room for everything: no overflow here
  options_.idle_limit = 10s;
  start();
  Client holder = client();
  ASSERT_EQ(holder.ask(lock_request({})), kLocked);
  for (std::size_t i = 0; i < keys; ++i) world_->press(0, letter_usage(i));
  for (std::uint32_t usage : {224u, 226u, 24u}) world_->press(0, usage);
  EXPECT_TRUE(lock_once_free());
  clock_->advance(10s);
  ASSERT_TRUE(lumarel::testing::eventually([&] { return peer_stopped_reading(holder.fd()); }));
  EXPECT_LT(unread_bytes(holder.fd()), keys * key_line);

  std::size_t got = 0;
  std::string line;
  for (; (line = holder.line()) == write_message(key_event(letter(got))); ++got) {
  }
  EXPECT_EQ(got, keys);
  EXPECT_EQ(line, write_message(escape_event()));
  EXPECT_EQ(holder.line(), write_message(released_event(REASON_ESCAPE)));
  EXPECT_TRUE(holder.ended());
}

// Stopping the daemon joins every thread it started, whatever it was doing: a lock with its time
// limit, a watch, connections at rest, a pending exit timer and the access poll.
TEST_F(DaemonTest, StoppingJoinsEveryThreadTheDaemonStarted) {
  // Whatever a runtime starts along with a process's first thread (a sanitizer's own) is
  // running before the count.
  std::thread([] {}).join();
  const std::vector<std::string> before = lumarel::testing::thread_ids();

  start(platform::hid::Access::Denied);
  world_->set_access(platform::hid::Access::Granted);
  Client restarter = client();
  ASSERT_EQ(restarter.ask(restart_request()), write_message(ok_reply()));
  Client holder = client();
  ASSERT_EQ(holder.ask(lock_request({})), kLocked);
  world_->press(0, 4);
  EXPECT_EQ(holder.line(), write_message(key_event("A")));
  Client watcher = client();
  ASSERT_EQ(watcher.ask(watch_request()), write_message(event_reply("watching")));
  std::vector<Client> resting;
  for (int i = 0; i < 4; ++i) {
    resting.push_back(client());
    ASSERT_TRUE(is_status(resting.back().ask(status_request())));
  }
  EXPECT_GT(lumarel::testing::thread_ids().size(), before.size() + 6);

  EXPECT_EQ(daemon_.stop(), 0);
  EXPECT_TRUE(holder.ended());
  EXPECT_TRUE(watcher.ended());
  // A joined thread leaves the process's list a moment after its join returns.
  auto left_over = [&] {
    std::vector<std::string> left;
    const std::vector<std::string> now = lumarel::testing::thread_ids();
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(left));
    return left;
  };
  EXPECT_TRUE(lumarel::testing::eventually([&] { return left_over().empty(); }))
      << left_over().size() << " threads left";
}

// At the limit the connection silent longest makes way, unless it holds the lock; when every
// connection holds something, the newcomer is turned away instead.
TEST_F(DaemonTest, AtTheConnectionLimitTheQuietestIdleConnectionMakesWay) {
  options_.max_connections = 3;
  start();
  Client holder = client();
  ASSERT_EQ(holder.ask(lock_request({})), kLocked);
  clock_->advance(1s);
  Client older = client();
  ASSERT_TRUE(is_status(older.ask(status_request())));
  clock_->advance(1s);
  Client newer = client();
  ASSERT_TRUE(is_status(newer.ask(status_request())));
  clock_->advance(1s);

  Client app = client();
  EXPECT_TRUE(is_status(app.ask(status_request())));
  EXPECT_TRUE(older.ended());
  EXPECT_TRUE(is_status(newer.ask(status_request())));
  world_->press(0, 4);
  EXPECT_EQ(holder.line(), write_message(key_event("A")));

  // The lock, and two watches: nothing may make way.
  ASSERT_EQ(newer.ask(watch_request()), write_message(event_reply("watching")));
  ASSERT_EQ(app.ask(watch_request()), write_message(event_reply("watching")));
  Client turned_away = client();
  EXPECT_TRUE(turned_away.ended());
  EXPECT_EQ(holder.ask(unlock_request()), kReleased);
  EXPECT_EQ(app.ask(watch_request()), write_message(event_reply("watching")));
}

}  // namespace
}  // namespace keylock::mac_helper
