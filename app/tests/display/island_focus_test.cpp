// The islands of the real application on the real GTK shell under Xvfb with openbox: no island
// takes the keyboard focus when it appears or when its "Hold to unlock" is held, so the keys typed
// right after an unlock from the island reach the window that had the focus before the lock.

#include <cmath>

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "lumarel/testing/x11.hpp"
#include "session.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;
using lumarel::testing::x11::FocusClient;

bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

// The X input focus as xdotool reads it (0 when it cannot tell).
unsigned long x_focus() {
  return std::strtoul(run_text("xdotool getwindowfocus 2>/dev/null").c_str(), nullptr, 10);
}

// What the X window tells the window manager about taking the focus: the input hint of WM_HINTS
// and whether WM_TAKE_FOCUS is among its protocols.
struct FocusHints {
  std::string wm_hints, protocols;
};
FocusHints focus_hints(unsigned long xid) {
  const std::string id = std::to_string(xid);
  return {run_text("xprop -id " + id + " WM_HINTS"), run_text("xprop -id " + id + " WM_PROTOCOLS")};
}

constexpr const char* kHoldRect =
    "(() => { const b = document.getElementById('hold'); if (!b || b.offsetParent === null) return null;"
    " const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()";

constexpr const char* kLockedView = "document.getElementById('island')?.dataset.state === 'locked'";
constexpr int kCompactHeight = 40, kTallWidth = 480, kTallHeight = 160;

TEST(GtkIslandFocus, IslandsTakeNoFocusAndKeysAfterAnUnlockOnTheIslandReachTheFocusedWindow) {
  auto wm = start_window_manager();
  ASSERT_FALSE(::testing::Test::HasFailure());
  Reports reports;
  const int code = run_app(reports, StartOptions{true, false}, [&](const App& app) {
    FocusClient typed_into;  // the window the user works in, focused before the lock
    ASSERT_TRUE(eventually([&] { return x_focus() == typed_into.window(); }, kPeers))
        << "the key window never had the focus";
    ASSERT_TRUE(xdotool("mousemove 5 700"));

    lock_from_tray(app, 600);
    unsigned long island = 0;
    ASSERT_TRUE(eventually(
        [&] {
          island = xid_of(app, "island-0");
          return x_viewable(island);
        },
        kPeers))
        << "no arming island on screen";
    // ICCCM's no-input model, which every window manager honours when a window maps.
    const auto hints = focus_hints(island);
    EXPECT_NE(hints.wm_hints.find("accepts input or input focus: False"), std::string::npos)
        << hints.wm_hints;
    EXPECT_EQ(hints.protocols.find("WM_TAKE_FOCUS"), std::string::npos) << hints.protocols;
    EXPECT_NE(hints.protocols.find("WM_DELETE_WINDOW"), std::string::npos) << hints.protocols;

    ASSERT_TRUE(eventually([&] { return phase(app) == Phase::Locked; }, kPeers));
    // Measured once the locked view has come in and stopped moving.
    ASSERT_TRUE(ask_until(app, reports, "island-0", kLockedView, [](const Json& v) { return v == true; }));
    (void)settled(app, reports, "island-0");
    const auto hold =
        ask_until(app, reports, "island-0", kHoldRect, [](const Json& v) { return v.is_array(); });
    ASSERT_TRUE(hold && hold->is_array()) << "the locked island shows no hold button";
    (void)screenshot(app, "island-focus-locked.png");
    EXPECT_EQ(x_focus(), typed_into.window()) << "an island took the focus when it appeared";

    // The tall island in place (a late resize would move the button from under the pointer).
    Geometry g;
    ASSERT_TRUE(eventually(
        [&] {
          g = x_geometry(island);
          return g.width == kTallWidth && g.height == kTallHeight;
        },
        kPeers))
        << "the locked island is " << g;
    const int x = g.x + int(std::lround((*hold)[0].get<double>()));
    const int y = g.y + int(std::lround((*hold)[1].get<double>()));
    ASSERT_TRUE(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1"));
    const bool unlocked = eventually([&] { return phase(app) == Phase::Idle; }, kPeers);
    if (!unlocked) (void)screenshot(app, "island-focus-hold-failed.png");
    ASSERT_TRUE(xdotool("mouseup 1"));
    ASSERT_TRUE(unlocked) << "holding the island's button at " << x << "," << y << " on " << g
                          << " did not unlock";
    // The just-unlocked island is up once the keyboard has been given back.
    ASSERT_TRUE(
        eventually([&] { return x_geometry(xid_of(app, "island-0")).height == kCompactHeight; }, kPeers))
        << "no just-unlocked island";
    (void)screenshot(app, "island-focus-unlocked.png");
    EXPECT_EQ(x_focus(), typed_into.window()) << "the click on the island took the focus";

    // A user types on a moment after the unlock, while the island still shows "Unlocked".
    std::this_thread::sleep_for(100ms);
    const std::string text = "thequickbrownfoxjumpsoverthela";
    ASSERT_TRUE(xdotool("type --delay 20 " + text));
    EXPECT_TRUE(typed_into.wait_for_presses(text.size()));
    std::string got;
    for (const auto& key : typed_into.presses()) got += key;
    EXPECT_EQ(got, text);
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace lumarel_lib::display
