// Lock sessions through the page commands, on manual time, with the in-process event tap of the
// simulated event world taking the keyboard.

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "app_fixture.hpp"
#include "session.hpp"
#include "webshell/fake.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;

constexpr std::uint64_t kControlOption = platform::event_flags::kControl | platform::event_flags::kAlternate;
constexpr int kKeyA = 0;
constexpr int kKeyU = 32;

using Session = AppTest;

Json state_json(const char* phase, Json arming, Json remaining, Json total, std::uint64_t keys, Json error) {
  return Json{{"phase", phase},   {"armingMsLeft", arming}, {"remainingMs", remaining},
              {"totalMs", total}, {"keysIgnored", keys},    {"error", error}};
}

TEST_F(Session, ArmsLocksCountsKeysAndEndsWhenItsTimeIsUp) {
  auto started = call("start_lock", {{"durationSecs", 1}, {"armDelayMs", 400}, {"deviceIds", Json::array()}});
  EXPECT_EQ(started, state_json("arming", 400, nullptr, 1000, 0, nullptr));
  EXPECT_EQ(emitted("lock-state"), std::vector<Json>{started});
  ASSERT_TRUE(window_open("island-0"));
  EXPECT_EQ(fake->window("island-0")->size, (webshell::PhysicalSize{440, 40}));
  EXPECT_FALSE(fake->window("island-0")->focused);

  tick();
  EXPECT_EQ(last_state(), state_json("arming", 200, nullptr, 1000, 0, nullptr));
  EXPECT_TRUE(world->taps().empty());

  tick();  // the arm delay is over: the keyboard is taken
  EXPECT_EQ(phase(), Phase::Locked);
  EXPECT_EQ(last_state(), state_json("locked", nullptr, 1000, 1000, 0, nullptr));
  ASSERT_EQ(world->live_taps(), 1u);
  ASSERT_TRUE(fake->run_until([&] { return fake->window("island-0")->size.height == 160; }));

  world->key_down(kKeyA);
  ASSERT_TRUE(fake->run_until([&] { return !emitted("key-swallowed").empty(); }));
  EXPECT_EQ(emitted("key-swallowed"), (std::vector<Json>{Json{{"label", "A"}}}));
  EXPECT_TRUE(world->delivered().empty());

  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(last_state(), state_json("locked", nullptr, 200, 1000, 1, nullptr));
  tick();  // 1000 ms locked: a normal end
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(last_state(), state_json("idle", nullptr, nullptr, 1000, 1, nullptr));
  ASSERT_TRUE(fake->run_until([&] { return world->live_taps() == 0; }));
  // Compact islands for two seconds after a session that held the keyboard.
  ASSERT_TRUE(fake->run_until([&] { return fake->window("island-0")->size.height == 40; }));
  advance_when_waiting(1900ms);
  fake->run_until([] { return false; }, 20ms);
  EXPECT_TRUE(window_open("island-0"));
  fake->advance(100ms);
  EXPECT_TRUE(fake->run_until([&] { return !window_open("island-0"); }));
  EXPECT_EQ(call("get_state"), state_json("idle", nullptr, nullptr, 1000, 1, nullptr));
}

TEST_F(Session, RequestsAreCappedAndAZeroDelayLocksAtTheFirstTick) {
  EXPECT_EQ(call("start_lock", {{"durationSecs", 900}, {"armDelayMs", 60000}, {"deviceIds", Json::array()}}),
            state_json("arming", 10000, nullptr, 600000, 0, nullptr));
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));

  EXPECT_EQ(
      call("start_lock",
           {{"durationSecs", nullptr}, {"armDelayMs", 0}, {"deviceIds", {"all"}}, {"coverScreen", nullptr}}),
      state_json("arming", 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(waiters(), 1);  // the first session's ticker went with it
  tick();
  EXPECT_EQ(phase(), Phase::Locked);
  EXPECT_EQ(last_state(), state_json("locked", nullptr, nullptr, nullptr, 0, nullptr));
}

TEST_F(Session, ASecondLockIsRefusedWhileOneRuns) {
  call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}});
  const auto sent = emitted("lock-state").size();
  EXPECT_EQ(call_error("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}}), kAlreadyRunning);
  EXPECT_EQ(emitted("lock-state").size(), sent);
  tick();
  ASSERT_EQ(phase(), Phase::Locked);
  EXPECT_EQ(call_error("start_lock", {{"durationSecs", 5}, {"armDelayMs", 9}, {"deviceIds", Json::array()}}),
            kAlreadyRunning);
  EXPECT_EQ(call("get_state")["totalMs"], nullptr);
}

TEST_F(Session, UnlockWhileArmingEndsAtOnceWithoutTakingTheKeyboard) {
  call("start_lock", {{"durationSecs", 60}, {"armDelayMs", 3000}, {"deviceIds", Json::array()}});
  ASSERT_TRUE(window_open("island-0"));
  EXPECT_EQ(call("unlock"), nullptr);
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle && !window_open("island-0"); }));
  EXPECT_EQ(last_state(), state_json("idle", nullptr, nullptr, 60000, 0, nullptr));
  // The ticker went with the session: nothing waits, and time moving on sends nothing more.
  const auto sent = emitted("lock-state").size();
  ASSERT_TRUE(fake->run_until([&] { return waiters() == 0; }));
  fake->advance(3s);
  fake->run_until([] { return false; }, 20ms);
  EXPECT_EQ(emitted("lock-state").size(), sent);
  EXPECT_TRUE(world->taps().empty());
  EXPECT_FALSE(window_open("island-0"));
}

TEST_F(Session, TheEscapeChordEndsALockLikeUnlock) {
  call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}});
  tick();
  ASSERT_EQ(phase(), Phase::Locked);
  world->key_down(kKeyU, kControlOption);
  const auto idle = state_json("idle", nullptr, nullptr, nullptr, 0, nullptr);
  // The session ends on a thread of its own; its emit and island posts reach the queue after
  // the phase has changed.
  ASSERT_TRUE(fake->run_until([&] {
    return phase() == Phase::Idle && world->live_taps() == 0 && last_state() == idle &&
           window_open("island-0");
  }));
  EXPECT_TRUE(emitted("key-swallowed").empty());
}

// The shell's pool of four runs the pages' slow work (update and helper work, slow answers);
// a session, its keyboard and every way out of it run apart from that work, so a busy pool
// neither holds the keyboard back nor keeps it.
TEST_F(Session, WithEveryPoolWorkerBusyTheWaysOutStillEndTheSessionAtOnce) {
  const struct {
    const char* way;
    std::function<void()> out;
  } cases[] = {
      {"unlock", [this] { (void)fake->invoke("main", "unlock"); }},
      {"escape chord", [this] { world->key_down(kKeyU, kControlOption); }},
      {"time limit", [this] { fake->advance(800ms); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    std::promise<void> gate;
    const std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> held{0};
    for (int i = 0; i < 4; ++i)
      app->async_runtime().spawn([open, &held] {
        ++held;
        open.wait();
      });
    ASSERT_TRUE(lumarel::testing::eventually([&] { return held.load() == 4; }));

    call("start_lock", {{"durationSecs", 1}, {"armDelayMs", 0}, {"deviceIds", Json::array()}});
    tick();
    ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Locked && world->live_taps() == 1; }));
    tick();  // 200 ms of the session's second
    c.out();
    // At most 100 ms of manual time more, then the clock stands: the end may wait for nothing
    // but the main loop and the session's own threads.
    for (int i = 0; i < 10; ++i) fake->advance(10ms);
    EXPECT_TRUE(fake->run_until([&] { return phase() == Phase::Idle && world->live_taps() == 0; }))
        << to_text(phase()) << ", " << world->live_taps() << " taps";
    gate.set_value();
    ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle && world->live_taps() == 0; }));
    // The islands of the ended session close before the next case.
    fake->advance(kUnlockedIslandTime);
    ASSERT_TRUE(fake->run_until([&] { return !window_open("island-0"); }));
  }
}

TEST_F(Session, AKeyboardThatCannotBeTakenEndsTheSessionWithTheLibrarysMessage) {
  world->set_trusted(false);
  call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}});
  tick();
  const std::string message =
      "Couldn't lock the keyboard: permission denied: Accessibility access is not allowed";
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(last_state(), state_json("idle", nullptr, nullptr, nullptr, 0, message));
  EXPECT_TRUE(system_watch(*app)->force_thorough.load());
  ASSERT_TRUE(fake->run_until([&] { return !window_open("island-0") && fake->window("main")->visible; }));
  const auto ops = fake->ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "show main"), ops.end());
  // The keys being wiped as the lock failed go on where they went, not into the panel.
  expect_panel_without_focus();

  // The next session clears the error and the count.
  world->set_trusted(true);
  EXPECT_EQ(call("start_lock", {{"armDelayMs", 100}, {"deviceIds", Json::array()}}),
            state_json("arming", 100, nullptr, nullptr, 0, nullptr));
}

TEST_F(Session, CoversOnEveryDisplayInsteadOfIslands) {
  fake->set_monitors({webshell::Monitor{"a", {0, 0}, {2880, 1800}, {{0, 50}, {2880, 1750}}, 2.0},
                      webshell::Monitor{"b", {2880, 0}, {1920, 1080}, {{2880, 0}, {1920, 1080}}, 1.0}});
  call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}, {"coverScreen", true}});
  EXPECT_TRUE(window_open("island-0"));
  EXPECT_TRUE(window_open("island-1"));
  tick();
  ASSERT_TRUE(fake->run_until([&] { return window_open("overlay-0") && window_open("overlay-1"); }));
  EXPECT_FALSE(window_open("island-0"));
  EXPECT_FALSE(window_open("island-1"));
  const auto first = *fake->window("overlay-0");
  const auto second = *fake->window("overlay-1");
  EXPECT_EQ(first.config.page, "overlay.html");
  EXPECT_EQ(first.config.title, "Lumarel: keyboard locked");
  EXPECT_EQ(first.config.position, (webshell::LogicalPosition{0, 0}));
  EXPECT_EQ(first.config.inner_size, (webshell::LogicalSize{1440, 900}));
  EXPECT_TRUE(first.config.focused);
  EXPECT_EQ(second.config.position, (webshell::LogicalPosition{2880, 0}));
  EXPECT_EQ(second.config.inner_size, (webshell::LogicalSize{1920, 1080}));
  EXPECT_FALSE(second.config.focused);
  // Each cover shows once its page has loaded, its hold control ready; only the first takes focus.
  EXPECT_FALSE(first.visible);
  EXPECT_FALSE(second.visible);
  fake->page_load("overlay-1", webshell::PageLoadEvent::Stage::Started);
  fake->page_load("overlay-1", webshell::PageLoadEvent::Stage::Finished);
  ASSERT_TRUE(fake->run_until([&] { return fake->window("overlay-1")->visible; }));
  EXPECT_FALSE(fake->window("overlay-1")->focused);
  EXPECT_FALSE(fake->window("overlay-0")->visible);
  fake->page_load("overlay-0", webshell::PageLoadEvent::Stage::Finished);
  ASSERT_TRUE(fake->run_until([&] { return fake->window("overlay-0")->visible; }));
  EXPECT_TRUE(fake->window("overlay-0")->focused);
  for (const auto& c : {first.config, second.config}) {
    EXPECT_FALSE(c.decorations);
    EXPECT_FALSE(c.resizable);
    EXPECT_TRUE(c.always_on_top);
    EXPECT_TRUE(c.visible_on_all_workspaces);
  }
  call("unlock");
  EXPECT_TRUE(fake->run_until([&] { return !window_open("overlay-0") && !window_open("overlay-1"); }));
}

TEST_F(Session, AStaleTickerOfAnEndedSessionDoesNothingInTheNextOne) {
  call("start_lock", {{"armDelayMs", 5000}, {"deviceIds", Json::array()}});
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));
  call("start_lock", {{"armDelayMs", 5000}, {"deviceIds", Json::array()}});
  const auto sent = emitted("lock-state").size();
  // The ended session's ticker went with it: only the new one waits.
  EXPECT_EQ(waiters(), 1);
  advance_when_waiting(200ms);
  // Only the new session's ticker goes back to sleep, after one state.
  ASSERT_TRUE(fake->run_until([&] { return emitted("lock-state").size() > sent && waiters() == 1; }));
  fake->run_until([] { return false; }, 20ms);
  EXPECT_EQ(emitted("lock-state").size(), sent + 1);
  EXPECT_EQ(last_state()["armingMsLeft"], 4800);
}

TEST_F(Session, TheUnlockedIslandsOfAnEndedSessionStayForTheNextSession) {
  call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}});
  tick();
  call("unlock");
  // The island timer waits; the ticker went with its session.
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle && waiters() == 1; }));
  // A new session within the two seconds: the old island timer must not close its islands.
  call("start_lock", {{"armDelayMs", 9000}, {"deviceIds", Json::array()}});
  advance_when_waiting(2s, 2);
  ASSERT_TRUE(fake->run_until([&] { return waiters() == 1; }));
  fake->run_until([] { return false; }, 20ms);
  EXPECT_TRUE(window_open("island-0"));
  EXPECT_EQ(phase(), Phase::Arming);
}

TEST_F(Session, AKeyboardTakenAfterAnUnlockIsReleasedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(unlock_while_taking());
  const auto sent = emitted("lock-state").size();
  fake->advance(1s);
  ASSERT_TRUE(world->wait_until([](const auto& taps) { return taps.size() == 1; }));
  ASSERT_TRUE(fake->run_until([&] { return world->live_taps() == 0; }));
  fake->run_until([] { return false; }, 20ms);
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(emitted("lock-state").size(), sent);
  EXPECT_FALSE(window_open("island-0"));
  auto state = app->state<AppState>();
  auto guard = state->lock();
  EXPECT_FALSE(guard->lock);
}

// An unlock while the keyboard is being taken, then a new lock: whatever the old take brings
// (the keyboard, or a failure) belongs to the cancelled session and must not reach the new one.
class StaleTake : public AppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StaleTake, StaysOutOfTheNextSession) {
  const bool refused = GetParam();
  ASSERT_NO_FATAL_FAILURE(unlock_while_taking());
  world->refuse_taps(refused);
  call("start_lock", {{"armDelayMs", 9000}, {"deviceIds", Json::array()}});
  const auto ops_before = fake->ops().size();

  fake->advance(1s);  // the old take ends
  ASSERT_TRUE(fake->run_until([&] { return world->creations_waiting() == 0; }));
  if (!refused) {
    ASSERT_TRUE(world->wait_until([](const auto& taps) { return taps.size() == 1; }));
    ASSERT_TRUE(fake->run_until([&] { return world->live_taps() == 0; }));
  }
  fake->run_until([] { return false; }, 50ms);

  EXPECT_EQ(phase(), Phase::Arming);
  EXPECT_EQ(last_state()["phase"], "arming");
  EXPECT_EQ(last_state()["error"], nullptr);
  {
    auto state = app->state<AppState>();
    auto guard = state->lock();
    EXPECT_FALSE(guard->lock);
    EXPECT_FALSE(guard->error);
  }
  const auto ops = fake->ops();
  EXPECT_EQ(std::find(ops.begin() + static_cast<std::ptrdiff_t>(ops_before), ops.end(), "show main"),
            ops.end());
  EXPECT_TRUE(window_open("island-0"));
  world->refuse_taps(false);
}

// An unlock ends its session on one thread while a new lock begins on the main thread: the old
// session's closing of its islands must not take the new session's.
TEST_F(Session, AnEndedSessionsIslandClosingSparesTheNextSession) {
  call("start_lock", {{"armDelayMs", 9000}, {"deviceIds", Json::array()}});
  ASSERT_TRUE(window_open("island-0"));
  std::thread([&] { finish(*app, std::nullopt); }).join();
  call("start_lock", {{"armDelayMs", 9000}, {"deviceIds", Json::array()}});
  fake->run_until([] { return false; }, 50ms);
  EXPECT_EQ(phase(), Phase::Arming);
  EXPECT_TRUE(window_open("island-0"));
}

INSTANTIATE_TEST_SUITE_P(Session, StaleTake, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Failed" : "Taken"; });

TEST_F(Session, TheTrayShowsThePhaseOnlyWhenItChanges) {
  call("start_lock", {{"armDelayMs", 200}, {"deviceIds", Json::array()}});
  tick();
  tick();
  ASSERT_EQ(phase(), Phase::Locked);
  tick();
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));
  fake->run_until([] { return false; }, 20ms);
  const auto tray = *fake->tray("main");
  EXPECT_EQ(tray.tooltip, "Lumarel: keyboard unlocked");
  EXPECT_TRUE(tray.icon_as_template);
  ASSERT_TRUE(tray.icon);
  EXPECT_EQ(tray.icon->width, 64u);
  std::vector<std::string> tooltips;
  for (const auto& u : fake->tray_updates("main"))
    if (u.starts_with("tooltip=")) tooltips.push_back(u);
  EXPECT_EQ(tooltips,
            (std::vector<std::string>{"tooltip=Lumarel: locking…", "tooltip=Lumarel: keyboard locked",
                                      "tooltip=Lumarel: keyboard unlocked"}));
}

TEST_F(Session, TrayAndAutomaticLocksUseThePreferences) {
  report_lockable();
  call("set_prefs", {{"deviceIds", {"hid:05ac:0342:00000001"}}, {"coverScreen", false}});
  lock_from_tray(*app, 60);
  {
    auto state = app->state<AppState>();
    auto guard = state->lock();
    EXPECT_EQ(guard->device_ids, std::vector<std::string>{"hid:05ac:0342:00000001"});
  }
  EXPECT_EQ(last_state(), state_json("arming", 3000, nullptr, 60000, 0, nullptr));
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));

  {
    auto state = app->state<AppState>();
    auto guard = state->lock();
    guard->auto_detect = true;
  }
  auto_lock(*app);  // within the quiet time after a session
  EXPECT_EQ(phase(), Phase::Idle);
  clock->advance(10s);
  auto_lock(*app);
  EXPECT_EQ(last_state(), state_json("arming", 1500, nullptr, 120000, 0, nullptr));
}

// Cleanings detected together each start an automatic lock on a thread of their own; the quiet
// time the first start sets (15 s, while the session's own 10 s starts only at its end) lets no
// other one through. The threads race, so the race runs many times; a second start that got
// through would be refused as already running and say so on standard error.
TEST_F(Session, CleaningsDetectedTogetherStartOneAutomaticLock) {
  {
    auto state = app->state<AppState>();
    auto guard = state->lock();
    guard->auto_detect = true;
  }
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto started_at = clock->now();
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStderr();
    {
      // All of them queue on the state's lock, which lets them go at once.
      auto state = app->state<AppState>();
      auto guard = state->lock();
      for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
          auto_lock(*app);
          ++done;
        });
    }
    const bool finished = fake->run_until([&] { return done.load() == 4; });
    for (auto& t : threads) t.join();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished);
    EXPECT_EQ(said.find("automatic lock"), std::string::npos) << said;
    ASSERT_EQ(phase(), Phase::Arming);
    {
      auto state = app->state<AppState>();
      auto guard = state->lock();
      EXPECT_EQ(guard->auto_quiet_until, started_at + 15s);
    }
    call("unlock");
    ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle && !window_open("island-0"); }));
    // Within the quiet time nothing starts; past it the next round may.
    auto_lock(*app);
    EXPECT_EQ(phase(), Phase::Idle);
    clock->advance(15s);
  }
}

}  // namespace
}  // namespace lumarel_lib
