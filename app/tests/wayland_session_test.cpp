// The application in a real Wayland session (a headless sway with XWayland) with no keyboard
// helper: a lock from the tray takes nothing, and the session's failure path tells the user why
// and reopens the panel. Only the shell is in memory; the keyboard goes through the real engine.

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

TEST_F(WaylandApp, ATrayLockWithoutHelperIsRefusedWithTheReasonAndThePanelReopens) {
  lock_from_tray(*app, std::nullopt);
  EXPECT_EQ(phase(), Phase::Arming);
  // The arming delay runs out on the ticker; the engine then refuses.
  while (phase() != Phase::Idle) tick();
  EXPECT_EQ(last_state()["phase"], "idle");
  EXPECT_EQ(last_state()["error"],
            "Couldn't lock the keyboard: On Wayland the keyboard can only be locked by the keyboard helper. "
            "Install it from the panel.");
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
