// The application's own lock in a real Wayland session: a headless sway with XWayland, a native
// GTK window and one through XWayland recording what reaches them, keys typed on a virtual
// keyboard. The X server there sees keys only while one of its own windows has the focus, so an
// X grab would claim a lock that native windows and the compositor walk around: the lock refuses,
// says why, and nothing in the session pretends to be locked.

#include <gtest/gtest.h>

#include "keylock/lib.hpp"
#include "lumarel/testing/helper_fixture.hpp"
#include "lumarel/testing/sway.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/events.hpp"

namespace keylock {
namespace {

using keylock::testing::HelperRoot;
using keylock::testing::Owner;
using lumarel::testing::eventually;
using lumarel::testing::sway::KeyWindow;
using lumarel::testing::sway::Sway;

const Error kLockRefused = Error::failed(
    "On Wayland the keyboard can only be locked by the keyboard helper. Install it from the panel.");
const Error kWatchRefused = Error::failed(
    "On Wayland cleaning can only be detected by the keyboard helper. Install it from the panel.");

// No helper answers: its paths lead to an empty private root.
class WaylandSession : public ::testing::Test {
 protected:
  HelperRoot root;
  Sway sway;
  KeyWindow native{sway, "native", KeyWindow::Backend::Wayland};
  KeyWindow through_x{sway, "through-x", KeyWindow::Backend::X11};

  // Types text into the window and waits until all of it arrived there.
  void type_into(const KeyWindow& window, const std::string& text) {
    ASSERT_TRUE(sway.focus(window.title()));
    const std::string before = window.keys();
    ASSERT_TRUE(sway.type(text));
    EXPECT_TRUE(eventually([&] { return window.keys() == before + text; })) << window.keys();
  }
};

TEST_F(WaylandSession, TheOwnLockAndWatchRefuseWithTheReasonAndKeysGoOnAsUsual) {
  platform::ScopedEventSystem native_events{platform::make_native_event_system()};
  Owner owner;
  {
    Sway::Session in_session(sway);
    auto lock = engage({}, owner.callback());
    ASSERT_FALSE(lock) << "the lock claims to hold";
    EXPECT_EQ(lock.error(), kLockRefused);
    auto watch = monitor([] {});
    ASSERT_FALSE(watch) << "the watch claims to see keys";
    EXPECT_EQ(watch.error(), kWatchRefused);
    // The snapshot shows what is missing, so the panel leads to the helper.
    EXPECT_EQ(snapshot(false).permissions,
              (Permissions{Access::Denied, Access::Denied, Access::Denied, HelperState::Missing}));
  }
  // Nothing claims to be locked, and nothing is: keys reach both windows, and the compositor's
  // bindings run.
  type_into(native, "secret");
  type_into(through_x, "wiped");
  ASSERT_TRUE(sway.press_binding());
  EXPECT_TRUE(eventually([&] { return sway.binding_ran(); }));
  EXPECT_TRUE(owner.items().empty());
}

// Without the session's word (a program started with a bare environment), the X server itself
// tells: XWayland is not an X server that owns the keyboard.
TEST_F(WaylandSession, XWaylandIsKnownByTheXServerAlone) {
  platform::ScopedEventSystem native_events{platform::make_native_event_system()};
  lumarel::testing::ScopedEnv display("DISPLAY", sway.display());
  lumarel::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  lumarel::testing::ScopedEnv no_type("XDG_SESSION_TYPE", std::nullopt);
  Owner owner;
  auto lock = engage({}, owner.callback());
  ASSERT_FALSE(lock) << "the lock claims to hold";
  EXPECT_EQ(lock.error(), kLockRefused);
  EXPECT_EQ(monitor([] {}).error(), kWatchRefused);
  type_into(native, "still");
  EXPECT_TRUE(owner.items().empty());
}

}  // namespace
}  // namespace keylock
