// The cover of the real application on the real GTK shell under Xvfb: a lock with "Cover the
// screen" shows it, and holding its "Hold to unlock" with the pointer unlocks from the moment the
// cover is on screen, not only once everything behind it has settled.

#include <cmath>

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "session.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;

bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

// Locks with the cover and waits until the X server shows the cover of the first display.
bool cover_shown(const App& app) {
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    guard->prefs.cover_screen = true;
  }
  lock_from_tray(app, 600);
  return eventually([&] { return phase(app) == Phase::Locked; }, kPeers) &&
         eventually([&] { return x_viewable(xid_of(app, "overlay-0")); }, kPeers);
}

bool unlocked_and_closed(const App& app) {
  return eventually([&] { return phase(app) == Phase::Idle && !app.get_window("overlay-0"); }, kPeers);
}

TEST(GtkCover, HoldToUnlockWorksHalfASecondAfterTheCoverIsMapped) {
  Reports reports;
  const int code = run_app(reports, StartOptions{true, false}, [&](const App& app) {
    // Where the hold button is: from a first cover whose page has settled.
    ASSERT_TRUE(cover_shown(app)) << "no cover on screen";
    const auto rect = ask_until(app, reports, "overlay-0",
                                "(() => { const r = document.getElementById('hold').getBoundingClientRect();"
                                " return [r.left + r.width / 2, r.top + r.height / 2, r.width]; })()",
                                [](const Json& v) { return v.is_array() && v[2].get<double>() > 0; });
    ASSERT_TRUE(rect && rect->is_array()) << "the cover page never answered";
    const int x = int(std::lround((*rect)[0].get<double>()));
    const int y = int(std::lround((*rect)[1].get<double>()));
    finish(app, std::nullopt);
    ASSERT_TRUE(unlocked_and_closed(app));

    // Fresh covers, each pressed half a second after the X server shows it, the pointer resting
    // elsewhere until then as a user's does.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("cover " + std::to_string(round + 1));
      ASSERT_TRUE(xdotool("mousemove 5 5"));
      ASSERT_TRUE(cover_shown(app)) << "no cover on screen";
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1"));
      const bool unlocked = eventually([&] { return phase(app) == Phase::Idle; }, kPeers);
      ASSERT_TRUE(xdotool("mouseup 1"));
      if (!unlocked) {
        (void)screenshot(app, "cover-hold-failed.png");
        finish(app, std::nullopt);
      }
      ASSERT_TRUE(unlocked) << "holding the button did not unlock";
      ASSERT_TRUE(unlocked_and_closed(app));
    }
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace lumarel_lib::display
