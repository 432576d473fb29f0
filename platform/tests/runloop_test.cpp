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
  loop->post([&] { ++ran; });
  auto source = std::make_shared<Source>([&] { ran += 10; });
  loop->add_source(source);
  source->signal();
  EXPECT_EQ(ran, 0);  // nothing runs outside a slice
  loop->run_slice(1ms);
  EXPECT_EQ(ran, 11);
  loop->run_slice(1ms);
  EXPECT_EQ(ran, 11);  // a signal is performed once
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

TEST(RunLoop, AStopBeforeTheSliceEndsItAtOnce) {
  auto loop = std::make_shared<RunLoop>();
  loop->stop();
  EXPECT_EQ(loop->run_slice(std::chrono::hours(1)), RunLoop::SliceEnd::Stopped);
}

TEST(RunLoop, SignalsFromOtherThreadsWakeTheLoop) {
  auto loop = RunLoop::current();
  std::atomic<int> performed{0};
  auto source = std::make_shared<Source>([&] {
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
  EXPECT_EQ(loop->run_slice(5ms), RunLoop::SliceEnd::TimedOut);
  EXPECT_EQ(got, "hi");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace platform
