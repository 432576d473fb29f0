// The owner of the application's long-lived threads: a sleep ends on its deadline or at once on
// stop, stop joins every thread, and nothing starts after it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "background.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/clock.hpp"

namespace lumarel_lib {
namespace {

using namespace std::chrono_literals;

TEST(Background, ASleepEndsOnItsDeadlineOrAtOnceOnStopAndStopJoins) {
  const struct {
    const char* what;
    bool time_passes;  // else the owner stops while the clock stands still
  } cases[] = {{"the deadline passes", true}, {"stopped on standing time", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClock scoped(clock);
    Background owner;
    std::atomic<int> answer{-1};
    std::atomic<bool> ended{false};
    ASSERT_TRUE(owner.start("background-test", [&] {
      answer = owner.sleep_for(std::chrono::hours(6)) ? 1 : 0;
      // Still running when stop() is called: stop() must wait for this.
      std::this_thread::sleep_for(20ms);
      ended = true;
    }));
    ASSERT_TRUE(lumarel::testing::eventually([&] { return clock->waiting() == 1; }));
    if (c.time_passes) {
      clock->advance(std::chrono::hours(6));
      ASSERT_TRUE(lumarel::testing::eventually([&] { return answer.load() != -1; }));
      EXPECT_EQ(answer.load(), 1);
      EXPECT_FALSE(owner.stopping());
    }
    owner.stop();
    EXPECT_TRUE(ended.load()) << "stop() returned before its thread ended";
    EXPECT_EQ(answer.load(), c.time_passes ? 1 : 0);
    EXPECT_TRUE(owner.stopping());
    std::atomic<bool> late_ran{false};
    EXPECT_FALSE(owner.start("background-late", [&] { late_ran = true; }));
    EXPECT_FALSE(owner.sleep_for(1ns)) << "a sleep after the stop ends at once";
    EXPECT_FALSE(late_ran.load());
  }
}

}  // namespace
}  // namespace lumarel_lib
