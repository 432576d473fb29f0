// The application in a real Wayland session (a headless sway with XWayland) with no keyboard
// helper: a lock from the tray takes nothing and tells the user why in the panel at once, and a
// lock the library refuses ends through the session's failure path. Only the shell is in memory;
// the system reads and the keyboard go through the real engine.

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "lumarel/testing/sway.hpp"
#include "session.hpp"

namespace lumarel_lib::testing {
namespace {

using lumarel::testing::sway::Sway;

class WaylandApp : public AppTest {
 protected:
  Sway sway;
  Sway::Session in_session{sway};
  platform::ScopedEventSystem native_events{platform::make_native_event_system()};
};

constexpr const char* kWaylandRefusal =
    "Couldn't lock the keyboard: On Wayland the keyboard can only be locked by the keyboard helper. "
    "Install it from the panel.";

class WaylandTrayLock : public WaylandApp, public ::testing::WithParamInterface<bool> {
 protected:
  // Picks a lock item and expects it refused with the reason as soon as there is a report: no
  // arming island, no locked tray icon, not even for a moment, and the panel shown without the
  // focus.
  void expect_refused_at_once() {
    fake->clear_ops();
    const auto tray_changes = fake->tray_updates("main").size();
    lock_from_tray(*app, 60);
    ASSERT_TRUE(fake->run_until([&] { return last_state()["error"].is_string(); }));
    EXPECT_EQ(phase(), Phase::Idle);
    const auto sent = emitted("lock-state");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back()["phase"], "idle");
    EXPECT_EQ(sent.back()["error"], kWaylandRefusal);
    ASSERT_TRUE(fake->run_until([&] { return fake->window("main")->visible; }));
    expect_panel_without_focus();
    for (const auto& op : fake->ops())
      EXPECT_TRUE(op.find("island") == std::string::npos && !op.starts_with("tray")) << op;
    EXPECT_EQ(fake->tray_updates("main").size(), tray_changes);
    EXPECT_EQ(fake->tray("main")->tooltip, "Lumarel: keyboard unlocked");
    auto state = app->state<AppState>();
    auto guard = state->lock();
    EXPECT_FALSE(guard->lock.has_value());
  }
};

// With the report the panel shows, read from the session as the system watcher reads it, or
// before any report (the tray lock then reads the session itself).
TEST_P(WaylandTrayLock, WithoutHelperIsRefusedAtOnceWithTheReasonAndNoCountdown) {
  if (GetParam()) {
    const Json sys = call("refresh_system", {{"thorough", false}});
    ASSERT_EQ(sys["permissions"]["inputDevices"], "denied") << sys.dump();
  }
  expect_refused_at_once();
}

INSTANTIATE_TEST_SUITE_P(Reports, WaylandTrayLock, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AfterTheFirstReport" : "BeforeAnyReport");
});

// A lock the panel's page starts (its Lock button has its own rule) goes as far as the library,
// which refuses once the arm delay is over: the session ends with the reason and the panel
// reopens to show it, without taking the keys being wiped.
TEST_F(WaylandApp, ALockTheLibraryRefusesEndsWithTheReasonAndThePanelReopens) {
  call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}});
  EXPECT_EQ(phase(), Phase::Arming);
  // The arming delay runs out on the ticker; the engine then refuses.
  while (phase() != Phase::Idle) tick();
  EXPECT_EQ(last_state()["phase"], "idle");
  EXPECT_EQ(last_state()["error"], kWaylandRefusal);
  EXPECT_TRUE(fake->run_until([&] {
    auto main = fake->window("main");
    return main && main->visible;
  }));
  expect_panel_without_focus();
  auto state = app->state<AppState>();
  auto guard = state->lock();
  EXPECT_FALSE(guard->lock.has_value());
}

}  // namespace
}  // namespace lumarel_lib::testing
