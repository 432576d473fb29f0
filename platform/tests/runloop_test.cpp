/*
 * Tests RunLoop and WatchedFd. A loop does nothing until run_slice, which runs posted tasks,
 * signalled Sources and callbacks for readable descriptors for at most the given time. run_slice
 * reports whether the slice ended through stop() or by timing out. RunLoop::current() is the
 * calling thread's own loop, while a loop made with make_shared stands apart and is run directly.
 * WatchedFd holds one descriptor and watches it on at most one loop at a time, optionally calling
 * a method on an owner held by weak_ptr.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/runloop.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, WorkArrivesOnlyInsideASlice) {
  auto loop = RunLoop::current();
  int ran = 0;
  // The posted task adds 1 and the source adds 10, so 11 after one slice shows each ran exactly
  // once.
  loop->post([&] { ++ran; });
  auto source = std::make_shared<Source>([&] { ran += 10; });
  loop->add_source(source);
  source->signal();
  EXPECT_EQ(ran, 0);  // nothing runs outside a slice
  loop->run_slice(1ms);
  EXPECT_EQ(ran, 11);
  loop->run_slice(1ms);
  EXPECT_EQ(ran, 11);  // a signal is performed once
  // The thread's current loop is shared with later tests, so the source is removed to keep it from
  // outliving this test.
  loop->remove_source(source);
}

TEST(RunLoop, ARemovedSourceDropsItsPendingSignal) {
  auto loop = RunLoop::current();
  int ran = 0;
  auto source = std::make_shared<Source>([&] { ++ran; });
  loop->add_source(source);
  source->signal();
  loop->remove_source(source);
  EXPECT_FALSE(loop->has_source(source));
  loop->run_slice(1ms);
  EXPECT_EQ(ran, 0);
}

// The stop is remembered until a slice uses it, so it ends a slice whether it arrives before or
// during the wait.
TEST(RunLoop, StopFromAnotherThreadEndsTheSliceEarly) {
  auto loop = RunLoop::current();
  std::thread stopper([loop] {
    std::this_thread::sleep_for(10ms);
    loop->stop();
  });
  // A one-hour slice can only end through stop().
  EXPECT_EQ(loop->run_slice(std::chrono::hours(1)), RunLoop::SliceEnd::Stopped);
  stopper.join();
  // The stop was used up: the next slice times out.
  EXPECT_EQ(loop->run_slice(1ms), RunLoop::SliceEnd::TimedOut);
}

// A stop made before any slice still ends the next slice at once.
TEST(RunLoop, AStopBeforeTheSliceEndsItAtOnce) {
  auto loop = std::make_shared<RunLoop>();
  loop->stop();
  EXPECT_EQ(loop->run_slice(std::chrono::hours(1)), RunLoop::SliceEnd::Stopped);
}

TEST(RunLoop, SignalsFromOtherThreadsWakeTheLoop) {
  auto loop = RunLoop::current();
  std::atomic<int> performed{0};
  auto source = std::make_shared<Source>([&] {
    // Stopping from inside the source is the only way this hour-long slice can end, so Stopped
    // proves the cross-thread signal woke the loop.
    if (++performed == 1) loop->stop();
  });
  loop->add_source(source);
  std::thread t([source] { source->signal(); });
  EXPECT_EQ(loop->run_slice(std::chrono::hours(1)), RunLoop::SliceEnd::Stopped);
  t.join();
  EXPECT_EQ(performed.load(), 1);
  loop->remove_source(source);
}

TEST(RunLoop, WatchesFileDescriptors) {
  auto loop = RunLoop::current();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  // add_fd returns a token, and remove_fd takes that token back to stop the watch.
  auto token = loop->add_fd(fds[0], [&] {
    char buf[16];
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    loop->stop();
  });
  ASSERT_EQ(::write(fds[1], "hi", 2), 2);
  EXPECT_EQ(loop->run_slice(std::chrono::hours(1)), RunLoop::SliceEnd::Stopped);
  EXPECT_EQ(got, "hi");
  loop->remove_fd(token);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // After remove_fd, the unread "x" no longer triggers the callback.
  EXPECT_EQ(loop->run_slice(5ms), RunLoop::SliceEnd::TimedOut);
  EXPECT_EQ(got, "hi");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Owns a pipe for the test's lifetime. poke makes the read end readable, and drain reads the bytes
// back so the descriptor stops being readable.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void poke() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  void drain() {
    char buf[16];
    (void)::read(fds[0], buf, sizeof buf);
  }
};

TEST(WatchedFd, WatchesOnOneLoopAtATime) {
  Pipe pipe;
  int reads = 0;
  auto on_readable = [&] {
    pipe.drain();
    ++reads;
  };
  auto a = std::make_shared<RunLoop>();
  auto b = std::make_shared<RunLoop>();
  WatchedFd watched;
  watched.watch(a, on_readable);
  // watch has no effect while nothing is held, so the later watch is needed.
  EXPECT_FALSE(watched.watched());  // nothing held, nothing watched
  watched.hold(pipe.fds[0]);
  EXPECT_EQ(watched.get(), pipe.fds[0]);
  watched.watch(a, on_readable);
  EXPECT_TRUE(watched.watched());
  pipe.poke();
  a->run_slice(5ms);
  EXPECT_EQ(reads, 1);

  // Watching on another loop ends the first watch.
  watched.watch(b, on_readable);
  pipe.poke();
  a->run_slice(5ms);
  EXPECT_EQ(reads, 1);
  b->run_slice(5ms);
  EXPECT_EQ(reads, 2);

  watched.unwatch();
  EXPECT_FALSE(watched.watched());
  pipe.poke();
  b->run_slice(5ms);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(watched.get(), pipe.fds[0]);  // unwatching keeps the descriptor
}

// A WatchedFd still watching when its loop is destroyed can end the watch without touching the
// loop. release returns the descriptor and leaves it empty, so a second release gives -1.
TEST(WatchedFd, OutlivesItsLoopAndHandsBackTheDescriptor) {
  Pipe pipe;
  WatchedFd watched;
  watched.hold(pipe.fds[0]);
  {
    auto loop = std::make_shared<RunLoop>();
    watched.watch(loop, [&] { pipe.drain(); });
    ASSERT_TRUE(watched.watched());
  }
  // The loop is gone: ending the watch asks nobody.
  EXPECT_EQ(watched.release(), pipe.fds[0]);
  EXPECT_FALSE(watched.watched());
  EXPECT_FALSE(watched.open());
  EXPECT_EQ(watched.release(), -1);
}

struct Reader {
  Pipe& pipe;
  int& reads;
  void on_readable() {
    pipe.drain();
    ++reads;
  }
};

// The watch keeps only a weak_ptr to the owner, so once the owner is gone readable input no longer
// calls it.
TEST(WatchedFd, CallsItsOwnerOnlyWhileTheOwnerLives) {
  Pipe pipe;
  int reads = 0;
  auto owner = std::make_shared<Reader>(Reader{pipe, reads});
  auto loop = std::make_shared<RunLoop>();
  WatchedFd watched;
  watched.hold(pipe.fds[0]);
  watched.watch(loop, std::weak_ptr<Reader>(owner), &Reader::on_readable);
  pipe.poke();
  loop->run_slice(5ms);
  EXPECT_EQ(reads, 1);

  owner.reset();
  pipe.poke();
  loop->run_slice(5ms);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace platform
