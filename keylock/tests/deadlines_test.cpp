// The daemon's one deadline thread on manual time: tasks run when the clock reaches them, in
// order; a cancelled task never runs and lets go of what it holds at once, even when letting go
// touches the deadlines again; stopping joins the thread and drops what still waits.

#include "keylock/helper/deadlines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumarel/testing/wait.hpp"
#include "platform/clock.hpp"

namespace keylock::mac_helper {
namespace {

using namespace std::chrono_literals;
using lumarel::testing::Recorder;

class DeadlinesTest : public ::testing::Test {
 protected:
  void SetUp() override { deadlines_.start("test-deadlines"); }
  void TearDown() override { deadlines_.stop(); }

  platform::Instant in(std::chrono::nanoseconds d) { return clock_->now() + d; }
  std::function<void()> note(std::string what) {
    return [this, what] { ran_.add(what); };
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped_{clock_};
  Deadlines deadlines_;
  Recorder<std::string> ran_;
};

TEST_F(DeadlinesTest, TasksRunWhenTheClockReachesThemEarliestFirst) {
  deadlines_.at(in(3s), note("3s"));
  deadlines_.at(in(1s), note("1s first"));
  deadlines_.at(in(2s), note("2s"));
  deadlines_.at(in(1s), note("1s second"));
  deadlines_.at(in(0s), note("now"));
  ASSERT_TRUE(ran_.wait_for(1));
  clock_->advance(1s);
  ASSERT_TRUE(ran_.wait_for(3));
  // The clock stands at 1 s: nothing later can have run.
  EXPECT_EQ(ran_.items(), (std::vector<std::string>{"now", "1s first", "1s second"}));
  EXPECT_EQ(deadlines_.waiting(), 2u);
  clock_->advance(5s);
  ASSERT_TRUE(ran_.wait_for(5));
  EXPECT_EQ(ran_.items(), (std::vector<std::string>{"now", "1s first", "1s second", "2s", "3s"}));
}

// A task sets a deadline earlier than the one the thread waits for: the new one comes first.
TEST_F(DeadlinesTest, ATaskMaySetAnEarlierDeadlineThanTheOnesWaiting) {
  deadlines_.at(in(10s), note("10s"));
  const platform::Instant soon = in(1s);
  deadlines_.at(in(0s), [this, soon] { deadlines_.at(soon, note("set by a task")); });
  clock_->advance(1s);
  ASSERT_TRUE(ran_.wait_for(1));
  EXPECT_EQ(ran_.items(), std::vector<std::string>{"set by a task"});
}

// What a task holds, which cancels another deadline when it is let go (as a lock's end cancels
// its time limit).
class CancelsWhenDropped {
 public:
  CancelsWhenDropped(Deadlines& deadlines, Deadlines::Id other) : deadlines_(deadlines), other_(other) {}
  ~CancelsWhenDropped() { deadlines_.cancel(other_); }
  CancelsWhenDropped(const CancelsWhenDropped&) = delete;
  CancelsWhenDropped& operator=(const CancelsWhenDropped&) = delete;

 private:
  Deadlines& deadlines_;
  const Deadlines::Id other_;
};

TEST_F(DeadlinesTest, ACancelledTaskNeverRunsAndLetsGoOfWhatItHoldsAtOnce) {
  const auto other = deadlines_.at(in(2s), note("other"));
  auto held = std::make_shared<CancelsWhenDropped>(deadlines_, other);
  std::weak_ptr<CancelsWhenDropped> watched = held;
  const auto id = deadlines_.at(in(1s), [held = std::move(held)] {});
  deadlines_.at(in(3s), note("last"));
  ASSERT_EQ(deadlines_.waiting(), 3u);

  EXPECT_TRUE(deadlines_.cancel(id));
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(deadlines_.cancel(id));
  EXPECT_FALSE(deadlines_.cancel(other));  // cancelled by the holder's end
  EXPECT_FALSE(deadlines_.cancel(0));
  clock_->advance(3s);
  ASSERT_TRUE(ran_.wait_for(1));
  EXPECT_EQ(ran_.items(), std::vector<std::string>{"last"});
}

TEST_F(DeadlinesTest, StoppingDropsWhatWaitsAndTakesNoMore) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  deadlines_.at(in(1s), [held = std::move(held)] {});
  deadlines_.stop();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(deadlines_.at(in(0s), note("after the stop")), 0u);
  EXPECT_EQ(deadlines_.waiting(), 0u);
  clock_->advance(1s);
  EXPECT_TRUE(ran_.items().empty());
}

}  // namespace
}  // namespace keylock::mac_helper
