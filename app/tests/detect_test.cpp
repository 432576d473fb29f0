// Automatic cleaning detection and the system watcher, on the simulated event world.

#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "detect.hpp"
#include "system.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
using Detect = AppTest;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

Json info(bool enabled, bool running, bool needs_permission) {
  return Json{
      {"enabled", enabled}, {"supported", true}, {"running", running}, {"needsPermission", needs_permission}};
}

TEST_F(Detect, TheSavedSwitchReadsOnOnlyForOn) {
  const auto path = *detect_flag(*app);
  EXPECT_FALSE(load_detect(*app));  // missing
  const std::pair<const char*, bool> cases[] = {
      {"on", true},
      {"on\n", true},
      {"  on \t", true},
      {"ON", false},
      {"On", false},
      {"yes", false},
      {"1", false},
      {"off", false},
      {"", false},
      {"o n", false},
      // Unicode white space counts as white space.
      {"on\u00a0", true},
      {"\u3000on\u2028", true},
      {"\u2003on\u0085\n", true},
      {"\u1680\u202fon\u205f", true},
      // Characters that are not white space, and bytes that are not UTF-8.
      {"on\u200b", false},
      {"\ufeffon", false},
      {"o\u00a0n", false},
      {"on\xa0", false},
      {"\xc0\xa0on", false},
      {"on\xed\xa0\x80", false},
      {"on\xff", false}};
  std::filesystem::create_directories(path.parent_path());
  for (const auto& [text, on] : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(load_detect(*app), on) << '"' << text << '"';
  }
  std::filesystem::remove_all(path.parent_path());
  save_detect(*app, true);  // makes the missing directory
  EXPECT_EQ(read_all(path), "on");
  save_detect(*app, false);
  EXPECT_EQ(read_all(path), "off");
}

// The first call's save is slow: it holds on after writing until the test lets it go.
struct SlowSave {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_saved = false, go_on = false;

  webshell::App app;
  explicit SlowSave(const webshell::App& a) : app(a) {
    set_detect_save_hook(app, [this](bool on) {
      std::unique_lock<std::mutex> lock(mutex);
      if (!on) return;
      first_saved = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });
    });
  }
  ~SlowSave() { set_detect_save_hook(app, nullptr); }
  void let_go() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      go_on = true;
    }
    changed.notify_all();
  }
};

TEST_F(Detect, TwoQuickSwitchChangesEndInTheStateOfTheLaterOne) {
  world->set_listen_access(true);
  SlowSave slow(*app);
  std::future<DetectInfo> first, second;
  // Whatever happens below, the first call is let go before the calls are waited for.
  const std::unique_ptr<SlowSave, void (*)(SlowSave*)> let_go(&slow, [](SlowSave* s) { s->let_go(); });

  first = std::async(std::launch::async, [&] { return set_auto_detect(*app, true); });
  {
    std::unique_lock<std::mutex> lock(slow.mutex);
    ASSERT_TRUE(slow.changed.wait_for(lock, 10s, [&] { return slow.first_saved; }));
  }
  second = std::async(std::launch::async, [&] { return set_auto_detect(*app, false); });
  // Room for the second call to overtake the first one, which it must not do.
  second.wait_for(300ms);
  slow.let_go();
  first.get();
  EXPECT_EQ(second.get(), DetectInfo{});
  EXPECT_EQ(read_all(*detect_flag(*app)), "off");
  EXPECT_EQ(detect_info(*app), DetectInfo{});
  EXPECT_FALSE(load_detect(*app));
}

TEST_F(Detect, WithoutListenAccessTheSwitchAsksOnceAndReportsThePermissionNeed) {
  world->set_listen_access(false);
  EXPECT_EQ(call("set_auto_detect", {{"enabled", true}}), info(true, false, true));
  EXPECT_EQ(world->listen_requests(), 1);
  EXPECT_EQ(emitted("auto-detect"), std::vector<Json>{info(true, false, true)});
  EXPECT_EQ(read_all(*detect_flag(*app)), "on");

  EXPECT_EQ(call("set_auto_detect", {{"enabled", false}}), info(false, false, false));
  EXPECT_EQ(call("get_auto_detect"), info(false, false, false));
  EXPECT_EQ(read_all(*detect_flag(*app)), "off");
}

TEST_F(Detect, ACleaningSweepStartsAnAutomaticLock) {
  world->set_listen_access(true);
  EXPECT_EQ(call("set_auto_detect", {{"enabled", true}}), info(true, true, false));
  EXPECT_EQ(world->listen_requests(), 0);
  for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8}) world->key_down(code);
  // The state goes out through the main thread's queue after the phase has changed.
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Arming && !last_state().is_null(); }));
  EXPECT_EQ(last_state(), (Json{{"phase", "arming"},
                                {"armingMsLeft", 1500},
                                {"remainingMs", nullptr},
                                {"totalMs", 120000},
                                {"keysIgnored", 0},
                                {"error", nullptr}}));
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));
  // Switching off drops the watch.
  EXPECT_EQ(call("set_auto_detect", {{"enabled", false}}), info(false, false, false));
  auto state = app->state<AppState>();
  auto guard = state->lock();
  EXPECT_FALSE(guard->monitor);
}

TEST_F(Detect, ForcingRestartsAWatchThatIsNotTheHelpersOnly) {
  world->set_listen_access(true);
  ASSERT_EQ(call("set_auto_detect", {{"enabled", true}}), info(true, true, false));
  const auto live = [&] {
    std::vector<std::uint64_t> ids;
    for (const auto& t : world->taps())
      if (t.valid) ids.push_back(t.id);
    return ids;
  };
  const auto first = live();
  ASSERT_EQ(first.size(), 1u);
  // Unforced, a running watch stays as it is.
  sync_detector(*app, false);
  EXPECT_EQ(live(), first);
  // Forced (the helper became ready), the application's own watch is replaced by a new one.
  sync_detector(*app, true);
  const auto second = live();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  EXPECT_EQ(detect_info(*app), (DetectInfo{true, true, true, false}));
  // Switched off, the watch and its thread go.
  EXPECT_EQ(call("set_auto_detect", {{"enabled", false}}), info(false, false, false));
}

// The watcher on manual time, with a ready helper answering each read on a connection of its
// own (a different keyboard each time, so that every read is published): a read once 2 whole
// seconds have passed since the last one, and a thorough one, which also asks the user side
// (the stand-in `open`, made to fail so that no answer is awaited), once more than 5 whole
// seconds have passed since the last thorough one.
TEST_F(Detect, TheWatcherReadsAfterTwoSecondsAndThoroughlyAfterSix) {
  enum Read { kNone, kPlain, kThorough };
  const struct {
    std::chrono::milliseconds advance;
    Read read;
  } steps[] = {
      {250ms, kThorough},   // the first tick
      {1900ms, kNone},      // 1.9 s after a read
      {250ms, kPlain},      // 2.15 s
      {2000ms, kPlain},     // 2.0 s
      {1750ms, kNone},      // 1.75 s after a read, 5.9 s after the thorough one
      {250ms, kThorough},   // 6.15 s after the thorough one
      {6000ms, kThorough},  // 6.0 s
      {5900ms, kPlain},     // 5.9 s
  };
  Json connections = Json::array();
  int reads = 0;
  for (const auto& step : steps) {
    if (step.read == kNone) continue;
    const std::string id = "hid:" + std::to_string(++reads);
    const Json keyboards = Json::array({Json{{"id", id}, {"name", "Keyboard " + id}, {"kind", "usb"}}});
    connections.push_back(
        Json::array({keylock::testing::expect("status"),
                     keylock::testing::send(keylock::testing::daemon_status("granted", keyboards))}));
  }
  root.set_open_exit(1);
  keylock::testing::ScriptedDaemon daemon(root, connections);
  spawn_system_watcher(*app);

  std::size_t published = 0, asked = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto& step = steps[i];
    ASSERT_TRUE(fake->run_until([&] { return clock->waiting() == 1; }));
    {
      // Held while time moves, so the watcher wakes and then waits here, off the clock.
      auto state = app->state<AppState>();
      auto guard = state->lock();
      clock->advance(step.advance);
      ASSERT_TRUE(lumarel::testing::eventually([&] { return clock->waiting() == 0; }));
    }
    if (step.read != kNone) {
      ++published;
      ASSERT_TRUE(fake->run_until([&] { return emitted("system-changed").size() == published; }));
      EXPECT_EQ(emitted("system-changed").back()["keyboards"][0]["id"], "hid:" + std::to_string(published));
    }
    ASSERT_TRUE(fake->run_until([&] { return clock->waiting() == 1; }));  // asleep again
    asked += step.read == kThorough;
    EXPECT_EQ(emitted("system-changed").size(), published);
    EXPECT_EQ(root.open_calls().size(), asked);
  }
}

TEST_F(Detect, TheWatcherReadsOnlyWhileIdleAndTakesTheThoroughRequestThen) {
  spawn_system_watcher(*app);
  // Its first idle tick publishes the system once.
  ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; }));
  fake->advance(250ms);
  ASSERT_TRUE(fake->run_until([&] { return emitted("system-changed").size() == 1; }));
  EXPECT_EQ(emitted("system-changed")[0]["permissions"]["helper"], "missing");

  call("start_lock", {{"armDelayMs", 10000}, {"deviceIds", Json::array()}});
  system_watch(*app)->force_thorough = true;
  for (int i = 0; i < 4; ++i) {
    // The watcher sleeps on the clock, the session's ticker waits on the main loop.
    ASSERT_TRUE(fake->run_until([&] { return waiters() >= 2; }));
    fake->advance(250ms);
  }
  fake->run_until([] { return false; }, 20ms);
  EXPECT_TRUE(system_watch(*app)->force_thorough.load());  // not taken while arming
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));
  ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; }));
  fake->advance(250ms);
  EXPECT_TRUE(fake->run_until([&] { return !system_watch(*app)->force_thorough.load(); }));
}

TEST_F(Detect, TheWatcherSeesThePanelShownWithoutWaitingForTheMainThread) {
  ASSERT_TRUE(app->get_window("main")->show());
  spawn_system_watcher(*app);
  ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; }));
  // From here on nobody runs the main thread's queue: a read that asked it anything would stall
  // before probing. Waited for here in real time, since the shared waits run that queue.
  clock->advance(250ms);
  for (int i = 0; i < 6000 && world->secure_probes().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(world->secure_probes(), std::vector<platform::SecureProbe>{platform::SecureProbe::Thorough});
  // Hidden again before the watcher's last reads, so that nothing stays marked as shown.
  ASSERT_TRUE(app->get_window("main")->hide());
}

}  // namespace
}  // namespace lumarel_lib
