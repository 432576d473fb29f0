// The application in a real Wayland session (a headless sway with XWayland) with no keyboard
// helper: a lock from the tray takes nothing and tells the user why in the panel: at once when the
// pages have a system report, else through the session's failure path. Only the shell is in
// memory; the system reads and the keyboard go through the real engine.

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

TEST_F(WaylandApp, ATrayLockWithoutHelperIsRefusedAtOnceWithTheReasonAndNoCountdown) {
  // The report the panel shows, read from the session as the system watcher reads it.
  const Json sys = call("refresh_system", {{"thorough", false}});
  ASSERT_EQ(sys["permissions"]["inputDevices"], "denied") << sys.dump();
  fake->clear_ops();
  const auto tray_changes = fake->tray_updates("main").size();
  lock_from_tray(*app, 60);
  fake->run_pending();
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(last_state()["phase"], "idle");
  EXPECT_EQ(last_state()["error"], kWaylandRefusal);
  EXPECT_TRUE(fake->window("main")->visible);
  // No arming island, no locked tray icon, not even for a moment.
  for (const auto& op : fake->ops())
    EXPECT_TRUE(op.find("island") == std::string::npos && !op.starts_with("tray")) << op;
  EXPECT_EQ(fake->tray_updates("main").size(), tray_changes);
  EXPECT_EQ(fake->tray("main")->tooltip, "Lumarel: keyboard unlocked");
  auto state = app->state<AppState>();
  auto guard = state->lock();
  EXPECT_FALSE(guard->lock.has_value());
}

// Before any report the keyboard lock library refuses when the arm delay is over.
TEST_F(WaylandApp, ATrayLockWithoutHelperIsRefusedWithTheReasonAndThePanelReopens) {
  lock_from_tray(*app, std::nullopt);
  EXPECT_EQ(phase(), Phase::Arming);
  // The arming delay runs out on the ticker; the engine then refuses.
  while (phase() != Phase::Idle) tick();
  EXPECT_EQ(last_state()["phase"], "idle");
  EXPECT_EQ(last_state()["error"], kWaylandRefusal);
  EXPECT_TRUE(fake->run_until([&] {
    auto main = fake->window("main");
    return main && main->visible;
  }));
  auto state = app->state<AppState>();
  auto guard = state->lock();
  EXPECT_FALSE(guard->lock.has_value());
}

}  // namespace
}  // namespace lumarel_lib::testing
