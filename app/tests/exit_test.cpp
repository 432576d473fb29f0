// The application's end while work waits on the world outside: a lock, a cleaning watch, a
// password prompt nobody answers. The exit lets the keyboard go itself, cuts the waits and joins
// every thread, so that the end never waits for the user or keeps the keyboard.

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "background.hpp"
#include "detect.hpp"
#include "platform/admin.hpp"
#include "platform/sim/admin.hpp"
#include "session.hpp"
// Last: Xlib's macros reach only this file.
#include "lumarel/testing/x11.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;

class Exit : public AppTest {
 protected:
  // A lock and a cleaning watch, each holding a key tap.
  void lock_and_watch() {
    world->set_listen_access(true);
    ASSERT_EQ(call("set_auto_detect", {{"enabled", true}})["running"], true);
    call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}});
    tick();
    ASSERT_EQ(phase(), Phase::Locked);
    ASSERT_EQ(world->live_taps(), 2u) << "the lock's tap and the watch's";
  }
};

// Ends the application on the test thread and says how long that took.
std::chrono::steady_clock::duration timed_finish(webshell::fake::FakeBackend& fake,
                                                 const webshell::App& app) {
  const auto began = std::chrono::steady_clock::now();
  fake.finish(app);
  return std::chrono::steady_clock::now() - began;
}

TEST_F(Exit, ALockAndAWatchRunningAtQuitAreLetGoAndTheirThreadsJoined) {
  ASSERT_NO_FATAL_FAILURE(lock_and_watch());

  fake->finish(*app);
  // Let go by the program as it ended, not left to the end of the process.
  EXPECT_EQ(world->live_taps(), 0u);
  EXPECT_EQ(phase(), Phase::Idle);
  {
    auto state = app->state<AppState>();
    auto guard = state->lock();
    EXPECT_FALSE(guard->lock);
    EXPECT_FALSE(guard->monitor);
  }
  // Every thread of the application was joined on the way out; the clock stands still, so none
  // is left to end on its own.
  EXPECT_TRUE(lumarel::testing::eventually([&] { return thread_count() <= threads_before; }))
      << thread_count() - threads_before << " threads still run:" << thread_names();
  // Nothing starts once the application has ended.
  const auto late = begin_lock(*app, 5, 0, {}, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kEnding);
  sync_detector(*app, true);
  EXPECT_EQ(world->live_taps(), 0u);
}

// The keyboard comes back before the exit stops anything else: threads may take their time to
// stop, and the keyboard must not stay taken meanwhile. What the stop wakes (a background
// thread's sleep, a transfer's cut) finds the lock and the watch already gone.
TEST_F(Exit, TheKeyboardIsGivenBackBeforeTheBackgroundWorkIsStopped) {
  ASSERT_NO_FATAL_FAILURE(lock_and_watch());

  // What the lock and the watch still hold as the stop reaches each kind of work.
  const auto held = [&] {
    auto state = app->state<AppState>();
    auto guard = state->lock();
    return std::to_string(world->live_taps()) + " taps" + (guard->lock ? ", a lock" : "") +
           (guard->monitor ? ", a watch" : "");
  };
  std::string at_thread_wake = "never woken", at_cut = "never cut";
  Background* const owner = background(*app).get();  // the application keeps it
  ASSERT_TRUE(owner->start("exit-probe", [&] {
    while (owner->sleep_for(std::chrono::hours(1))) {
    }
    at_thread_wake = held();
  }));
  const std::stop_callback cut(owner->stop_token(), [&] { at_cut = held(); });

  fake->finish(*app);
  EXPECT_EQ(at_thread_wake, "0 taps");
  EXPECT_EQ(at_cut, "0 taps");
}

// The helper's installation or removal waits for the password prompt; quitting meanwhile ends
// the prompt instead of waiting for it.
TEST_F(Exit, APasswordPromptNobodyAnswersEndsWithTheApplication) {
  const auto prompt = std::make_shared<platform::sim::AdminPrompt>();
  const platform::admin::ScopedPrompt scoped(prompt);
  prompt->answer(platform::sim::AdminPrompt::Answer::Never);
  (void)fake->invoke("main", "uninstall_helper");
  ASSERT_TRUE(lumarel::testing::eventually([&] { return prompt->requests().size() == 1; }));
  // Should the quit wait for the prompt after all, it is answered after a minute, so that the
  // test ends and shows how long the quit waited.
  std::atomic<bool> ended{false};
  std::thread answer_late([&] {
    lumarel::testing::eventually([&] { return ended.load(); }, std::chrono::seconds(60));
    prompt->answer(platform::sim::AdminPrompt::Answer::Cancel);
  });
  const auto took = timed_finish(*fake, *app);
  ended = true;
  answer_late.join();
  // At once; the bound only catches a wait for the prompt.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// The lock on a real X server: the keyboard grab is the program's to give back as it ends. Left
// to the X server, it would go only with the program's connection, at the end of the process.
class ExitOnX11 : public AppTest {
 protected:
  lumarel::testing::x11::XServer server;
  platform::ScopedEventSystem native{std::make_shared<lumarel::testing::x11::NativeEvents>()};
  void before_start() override { write_welcomed(); }
};

TEST_F(ExitOnX11, QuitDuringALockGivesTheKeyboardBackBeforeTheProcessEnds) {
  call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}});
  tick();
  ASSERT_EQ(phase(), Phase::Locked) << last_state();
  {
    lumarel::testing::x11::Grabber other;
    ASSERT_FALSE(other.grabbed()) << "the lock holds the keyboard";
  }
  fake->finish(*app);
  lumarel::testing::x11::Grabber other;
  EXPECT_TRUE(other.grabbed());
  EXPECT_TRUE(lumarel::testing::eventually([&] { return thread_count() <= threads_before; }))
      << thread_count() - threads_before << " threads still run:" << thread_names();
}

}  // namespace
}  // namespace lumarel_lib
