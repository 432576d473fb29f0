// Automatic cleaning detection and the system watcher, on the simulated event world.

#include <fstream>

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
  return Json{{"enabled", enabled}, {"supported", true}, {"running", running}, {"needsPermission", needs_permission}};
}

TEST_F(Detect, TheSavedSwitchReadsOnOnlyForOn) {
  const auto path = *detect_flag(*app);
  EXPECT_FALSE(load_detect(*app));  // missing
  const std::pair<const char*, bool> cases[] = {
      {"on", true}, {"on\n", true}, {"  on \t", true}, {"ON", false}, {"On", false},
      {"yes", false}, {"1", false}, {"off", false}, {"", false}, {"o n", false}};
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
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Arming; }));
  EXPECT_EQ(last_state(), (Json{{"phase", "arming"}, {"armingMsLeft", 1500}, {"remainingMs", nullptr},
                                {"totalMs", 120000}, {"keysIgnored", 0}, {"error", nullptr}}));
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));
  // Switching off drops the watch.
  EXPECT_EQ(call("set_auto_detect", {{"enabled", false}}), info(false, false, false));
  auto state = app->state<AppState>();
  auto guard = state->lock();
  EXPECT_FALSE(state->inner().monitor);
}

TEST_F(Detect, TheWatcherReadsOnlyWhileIdleAndTakesTheThoroughRequestThen) {
  spawn_system_watcher(*app);
  // Its first idle tick publishes the system once.
  ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; }));
  fake->advance(250ms);
  ASSERT_TRUE(fake->run_until([&] { return emitted("system-changed").size() == 1; }));
  EXPECT_EQ(emitted("system-changed")[0]["permissions"]["helper"], "missing");

  call("start_lock", {{"armDelayMs", 10000}, {"deviceIds", Json::array()}});
  FORCE_THOROUGH = true;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 2; }));
    fake->advance(250ms);
  }
  fake->run_until([] { return false; }, 20ms);
  EXPECT_TRUE(FORCE_THOROUGH.load());  // not taken while arming
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));
  ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; }));
  fake->advance(250ms);
  EXPECT_TRUE(fake->run_until([&] { return !FORCE_THOROUGH.load(); }));
}

}  // namespace
}  // namespace lumarel_lib
