// The application on the real GTK shell under its own Xvfb names the escape chord as a Linux
// keyboard has it: the panel's footer and the island of a running lock say Ctrl + Alt + U.
// Screenshots are kept with the others for a look by eye.

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "shell/panel.hpp"

namespace lumarel_lib::display {
namespace {

constexpr const char* kCaption =
    "(() => { const c = document.querySelector('#footer .caption'); "
    "const why = document.getElementById('why'); "
    "return c ? (why ? 'why: ' + why.textContent : c.textContent) : null; })()";
constexpr const char* kFooterKeys =
    "(() => { const ks = [...document.querySelectorAll('#footer kbd')].map((k) => k.textContent); "
    "return ks.length ? ks : null; })()";
constexpr const char* kIslandHint =
    "document.getElementById('island').dataset.state === 'locked' ? "
    "document.getElementById('hint').textContent : "
    "null";
constexpr const char* kPlatform = "window.__LM_ISLAND && window.__LM_ISLAND.platform";

// Opens the panel, locks, reads the pages and unlocks; on the body's own thread.
void panel_and_island(const App& a, Reports& reports) {
  // The panel, opened as a click on a tray icon at the top of the screen opens it.
  on_main(a, [a] {
    shell::toggle_panel(a, {700, 0, 24, 24});
    return true;
  });
  const Json caption = ask_until(a, reports, "main", kCaption, [](const Json& v) {
                         return v == "Locks after 3 s · Ctrl + Alt + U unlocks";
                       }).value_or(nullptr);
  EXPECT_EQ(caption, "Locks after 3 s · Ctrl + Alt + U unlocks");
  (void)settled(a, reports, "main");  // the panel's fade in, for the picture only
  (void)screenshot(a, "native-linux-keys-panel.png", Shots::Web);

  invoke_from(
      a, "main", "lock", "start_lock",
      Json{{"durationSecs", 30}, {"armDelayMs", 0}, {"deviceIds", Json::array()}, {"coverScreen", false}});
  auto started = reports.wait("lock", kPeers);
  ASSERT_TRUE(started && !started->contains("error")) << (started ? started->dump() : "no answer");

  EXPECT_EQ(ask_until(a, reports, "island-0", kPlatform, [](const Json& v) { return v.is_string(); })
                .value_or(nullptr),
            "linux");
  const Json hint = ask_until(a, reports, "island-0", kIslandHint, [](const Json& v) {
                      return v == "or Ctrl + Alt + U";
                    }).value_or(nullptr);
  EXPECT_EQ(hint, "or Ctrl + Alt + U");
  const Json keys = ask_until(a, reports, "main", kFooterKeys, [](const Json& v) {
                      return v == Json{"Ctrl", "Alt", "U"};
                    }).value_or(nullptr);
  EXPECT_EQ(keys, (Json{"Ctrl", "Alt", "U"}));
  (void)settled(a, reports, "island-0");  // the island's entrance, for the picture only
  (void)screenshot(a, "native-linux-keys-island.png", Shots::Web);

  // The keyboard comes back before the program ends.
  invoke_from(a, "main", "unlock", "unlock", Json::object());
  EXPECT_TRUE(reports.wait("unlock", kPeers));
  EXPECT_EQ(ask_until(a, reports, "main", "document.getElementById('lock') ? 'idle' : null",
                      [](const Json& v) { return v == "idle"; })
                .value_or(nullptr),
            "idle");
}

TEST(LinuxKeysOnTheDisplay, ThePanelFooterAndTheIslandOfALockSayCtrlAltU) {
  Reports reports;
  const int code = run_app(reports, StartOptions{true, false}, 0, [&](const App& a) {
    panel_and_island(a, reports);
    return End::Quit;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace lumarel_lib::display
