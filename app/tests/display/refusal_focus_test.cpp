// The real application on the real GTK shell under Xvfb with openbox, in a session that cannot lock
// (it says it is Wayland, and no keyboard helper runs): a lock item picked by a real tray host the
// moment the tray item appears is refused at once, and the panel that opens to say why takes no
// keyboard focus, so the keys typed next (a user wiping the keyboard) reach the window focused
// before and change nothing in the panel. Opened again from the tray icon, the panel takes the
// focus as ever.

#include "display_support.hpp"
#include "lumarel/testing/env.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "lumarel/testing/x11.hpp"
#include "shell/panel.hpp"
#include "tray_picker.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;
using lumarel::testing::ScopedEnv;
using lumarel::testing::x11::FocusClient;

bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

unsigned long x_focus() {
  return std::strtoul(run_text("xdotool getwindowfocus 2>/dev/null").c_str(), nullptr, 10);
}

std::uint64_t sessions_begun(const App& app) {
  const auto state = app.state<AppState>();
  auto guard = state->lock();
  return guard->generation;
}
std::optional<std::string> lock_error(const App& app) {
  const auto state = app.state<AppState>();
  auto guard = state->lock();
  return guard->error;
}

TEST(GtkRefusalFocus, ARefusedTrayLocksPanelLeavesTheKeysWithTheWindowFocusedBefore) {
  // The window the user works in, made before the window manager: once openbox lists it among
  // its clients its start is over (it drops the focus as it starts), and the window is activated
  // through it as a user would.
  FocusClient typed_into;
  const std::string typed_id = std::to_string(typed_into.window());
  auto wm = start_window_manager();
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(eventually(
      [&] {
        const std::string list = run_text("xprop -root -notype _NET_CLIENT_LIST");
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", typed_into.window());
        return list.find(hex) != std::string::npos;
      },
      kPeers))
      << "openbox never managed the key window";
  ASSERT_TRUE(xdotool("windowactivate --sync " + typed_id));
  ASSERT_TRUE(eventually([&] { return x_focus() == typed_into.window(); }, kPeers))
      << "the key window never had the focus";
  const ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
  ASSERT_TRUE(xdotool("mousemove 5 700"));
  TrayPicker picker("Lock until I unlock");
  Reports reports;
  // Started as at login, with the system watcher: the tray item appears before its first read.
  const int code = run_app(reports, StartOptions{true, true}, [&](const App& app) {
    ASSERT_TRUE(picker.picked()) << picker.text();
    ASSERT_TRUE(eventually([&] { return lock_error(app).has_value(); }, kPeers)) << "no refusal";
    EXPECT_NE(lock_error(app)->find(kReason), std::string::npos) << *lock_error(app);
    EXPECT_EQ(sessions_begun(app), 0u) << "a lock session began: a countdown with its island and icon";
    EXPECT_FALSE(app.get_window("island-0"));

    unsigned long panel = 0;
    ASSERT_TRUE(eventually(
        [&] {
          panel = xid_of(app, "main");
          return x_viewable(panel);
        },
        kPeers))
        << "no panel";
    const auto before = ask_until(app, reports, "main", kPanelState, [](const Json& v) {
      return v.is_object() && v["error"].get<std::string>().find(kReason) != std::string::npos;
    });
    ASSERT_TRUE(before && (*before)["error"].get<std::string>().find(kReason) != std::string::npos)
        << "the panel does not show the reason: " << (before ? before->dump() : "no answer");
    (void)settled(app, reports, "main");
    (void)screenshot(app, "refusal-panel-without-focus.png");
    EXPECT_EQ(x_focus(), typed_into.window()) << "the panel took the focus";
    const std::string id = std::to_string(panel);
    EXPECT_NE(run_text("xprop -id " + id + " WM_HINTS").find("accepts input or input focus: False"),
              std::string::npos);
    EXPECT_EQ(run_text("xprop -id " + id + " WM_PROTOCOLS").find("WM_TAKE_FOCUS"), std::string::npos);

    // Keys that would scroll the panel, open "Customize" and move its sliders, then letters.
    ASSERT_TRUE(xdotool("key --delay 20 Tab Return space Right Down Next"));
    ASSERT_TRUE(xdotool("type --delay 20 wipe"));
    const std::vector<std::string> keys = {"Tab",  "Return", "space", "Right", "Down",
                                           "Next", "w",      "i",     "p",     "e"};
    EXPECT_TRUE(typed_into.wait_for_presses(keys.size()));
    EXPECT_EQ(typed_into.presses(), keys) << "the keys went elsewhere";
    EXPECT_EQ(ask(app, reports, "main", kPanelState), before) << "the keys changed the panel";

    // A click on the tray icon closes it; the next opens it with the focus, as ever. (The icon at
    // the screen's right edge: the picture shows the caret pointing at it.)
    const std::array<double, 4> icon{1256, 0, 24, 24};
    on_main(app, [app, icon] {
      shell::toggle_panel(app, icon);
      return true;
    });
    ASSERT_TRUE(eventually([&] { return !x_viewable(panel); }, kPeers)) << "the click did not close it";
    on_main(app, [app, icon] {
      shell::toggle_panel(app, icon);
      return true;
    });
    EXPECT_TRUE(eventually([&] { return x_focus() == panel; }, kPeers))
        << "the panel opened without the focus";
    (void)settled(app, reports, "main");
    (void)screenshot(app, "panel-under-an-icon-at-the-right-edge.png");
    EXPECT_NE(run_text("xprop -id " + id + " WM_PROTOCOLS").find("WM_TAKE_FOCUS"), std::string::npos);
    EXPECT_EQ(sessions_begun(app), 0u);
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace lumarel_lib::display
