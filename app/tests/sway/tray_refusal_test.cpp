// The real application on the real GTK shell in a Wayland session without the keyboard helper (a
// headless sway, the application through XWayland): each lock item, picked by a real tray host the
// moment the tray item appears, is refused at once: no lock session begins (no countdown, no
// island, no locked tray icon), and the panel shows the reason. The panel takes no focus, so the
// keys typed next (a user wiping the keyboard) reach the native Wayland window the user typed in,
// and change nothing in the panel.

#include "../display/display_support.hpp"
#include "../display/tray_picker.hpp"
#include "lumarel/testing/sway.hpp"
#include "sway_main.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;
using lumarel::testing::sway::KeyWindow;
using lumarel::testing::sway::Sway;

// The session's lock state: how many sessions began or ended, and the error it keeps.
struct Lock {
  Phase phase = Phase::Idle;
  std::uint64_t generation = 0;
  std::optional<std::string> error;
};
Lock lock_state(const App& app) {
  const auto state = app.state<AppState>();
  auto guard = state->lock();
  return {guard->phase, guard->generation, guard->error};
}

TEST(SwayTrayRefusal, EachLockItemPickedAsTheIconAppearsIsRefusedAtOnceAndTheKeysGoOn) {
  Sway sway;
  Sway::Session in_session{sway};
  KeyWindow terminal{sway, "terminal", KeyWindow::Backend::Wayland};
  std::string typed;  // what the terminal should have got so far
  for (const char* item :
       {"Lock for 1 minute", "Lock for 2 minutes", "Lock for 5 minutes", "Lock until I unlock"}) {
    SCOPED_TRACE(item);
    ASSERT_TRUE(eventually([&] { return sway.focus("terminal"); }, kPeers));
    TrayPicker picker(item);
    Reports reports;
    // Started as at login, with the system watcher: the tray item appears before its first read.
    const int code = run_app(reports, StartOptions{true, true}, [&](const App& app) {
      ASSERT_TRUE(picker.picked()) << picker.text();
      ASSERT_TRUE(eventually([&] { return lock_state(app).error.has_value(); }, kPeers)) << "no refusal";
      const Lock refused = lock_state(app);
      EXPECT_EQ(refused.phase, Phase::Idle);
      EXPECT_EQ(refused.generation, 0u) << "a lock session began: a countdown with its island and icon";
      EXPECT_NE(refused.error->find(kReason), std::string::npos) << *refused.error;
      EXPECT_FALSE(app.get_window("island-0"));

      ASSERT_TRUE(eventually([&] { return x_viewable(xid_of(app, "main")); }, kPeers)) << "no panel";
      const auto before = ask_until(app, reports, "main", kPanelState, [](const Json& v) {
        return v.is_object() && v["error"].get<std::string>().find(kReason) != std::string::npos;
      });
      ASSERT_TRUE(before && (*before)["error"].get<std::string>().find(kReason) != std::string::npos)
          << "the panel does not show the reason: " << (before ? before->dump() : "no answer");

      // Keys that would scroll the panel, open "Customize" and move its sliders, then letters.
      ASSERT_TRUE(sway.run({"/usr/bin/wtype", "-s", "300", "-k", "Tab", "-k", "Return", "-k", "space", "-k",
                            "Right", "-k", "Down", "-k", "Page_Down"}));
      ASSERT_TRUE(sway.type("wipe"));
      typed += "TabReturnspaceRightDownPage_Downwipe";
      EXPECT_TRUE(eventually([&] { return terminal.keys().size() >= typed.size(); }, kPeers));
      EXPECT_EQ(terminal.keys(), typed) << "the keys went elsewhere: the panel took the focus";
      EXPECT_EQ(ask(app, reports, "main", kPanelState), before) << "the keys changed the panel";
      EXPECT_EQ(lock_state(app).generation, 0u);
    });
    EXPECT_EQ(code, 7);
    typed = terminal.keys();  // what reached it, so that one try's fault does not fail the next
  }
}

}  // namespace
}  // namespace lumarel_lib::display
