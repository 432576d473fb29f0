// The first-run tour of the real application on the real GTK shell under Xvfb: its window carries
// its title for the window manager, and what the tour switched on shows in the panel that follows.

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "updates.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;

// Steps through the tour as clicks would, switches "Open at login" on, reports, and finishes.
constexpr const char* kTourWithLogin = R"JS(
(async () => {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (id) => document.getElementById(id);
  while ($('wl')?.dataset.live !== 'true') await wait(50);
  while (!$('sw-autostart')) {
    $('next').click();
    await wait(200);
  }
  $('sw-autostart').click();
  while ($('sw-autostart').getAttribute('aria-checked') !== 'true') await wait(50);
  await window.__LM_BRIDGE.invoke('report', { stage: 'login on' });
  for (;;) {
    $('next').click();
    await wait(200);
  }
})();
)JS";

TEST(GtkTour, IsTitledAndItsOpenAtLoginShowsInThePanelAfterwards) {
  Reports reports;
  const int code = run_app(reports, StartOptions{false, false}, [&](const App& app) {
    unsigned long xid = 0;
    ASSERT_TRUE(eventually(
        [&] {
          xid = xid_of(app, "welcome");
          return x_viewable(xid);
        },
        kPeers))
        << "no tour on screen";
    // The title bar draws no title, yet the window manager and the task list name the window.
    for (const char* property : {"WM_NAME", "_NET_WM_NAME"}) {
      const std::string text = run_text("xprop -id " + std::to_string(xid) + " " + property);
      EXPECT_NE(text.find("= \"Welcome to Lumarel\""), std::string::npos) << text;
    }

    // The panel page loaded hidden, before the tour changed anything.
    ASSERT_TRUE(ask_until(app, reports, "main",
                          "document.getElementById('set-login').getAttribute('aria-checked')",
                          [](const Json& v) { return v == "false"; }) == Json("false"));
    ASSERT_FALSE(updates::get_autostart(app));
    ASSERT_TRUE(app.get_window("welcome")->eval(kTourWithLogin));
    ASSERT_TRUE(reports.wait("login on")) << "the tour's switch did not turn on";
    EXPECT_TRUE(updates::get_autostart(app)) << "no autostart entry was written";

    auto panel = app.get_window("main");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(eventually(
        [&] {
          auto v = panel->is_visible();
          return v && *v && !app.get_window("welcome");
        },
        kPeers))
        << "the panel did not follow the tour";
    const auto shown =
        ask_until(app, reports, "main", "document.getElementById('set-login').getAttribute('aria-checked')",
                  [](const Json& v) { return v == "true"; });
    EXPECT_EQ(shown, Json("true")) << "the panel shows Open at login off with the autostart entry in place";
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace lumarel_lib::display
