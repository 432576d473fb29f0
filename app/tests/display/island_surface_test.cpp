// The islands of the real application on the real GTK shell under Xvfb, with and without a
// compositor: the preview, the arming island and the locked island draw their card behind their
// text, never black (what an X window's transparent pixels show without a compositor) and never
// the desktop, and their corners are cut. Screenshots are kept for a look by eye.

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "platform/clock.hpp"
#include "session.hpp"
#include "shell/islands.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;

// The island's view once its entrance has ended, and the box of an element with text in it.
std::string settled_view(const std::string& text_selector) {
  return "(() => { const i = document.getElementById('island');"
         " const moving = document.getAnimations().some((a) => a.playState === 'running' &&"
         "   a.effect.getComputedTiming().iterations !== Infinity);"
         " const r = document.querySelector(" +
         Json(text_selector).dump() +
         ").getBoundingClientRect();"
         " return { state: i.dataset.state, moving, box: [r.left, r.top, r.width, r.height] }; })()";
}

// Waits for island-0 to show the state, settled, then looks at the screen: along three lines
// through the text's box, every pixel is the card or its text; the window's corner is cut.
// keep runs before every look (a preview ends a few seconds of real time after its last request).
void expect_readable(
    const App& app, Reports& reports, const std::string& state, const std::string& text_selector,
    const std::string& png, const std::function<void()>& keep = [] {}) {
  SCOPED_TRACE(png);
  ASSERT_TRUE(eventually(
      [&] {
        keep();
        return x_viewable(xid_of(app, "island-0"));
      },
      kPeers))
      << "no island on screen";
  std::optional<Json> view;
  eventually(
      [&] {
        keep();
        view = ask(app, reports, "island-0", settled_view(text_selector));
        return view && view->is_object() && (*view)["state"] == state && (*view)["moving"] == false;
      },
      kPeers);
  ASSERT_TRUE(view && (*view)["state"] == state) << (view ? view->dump() : "no answer");
  const auto& box = (*view)["box"];
  const int bx = int(box[0].get<double>()), by = int(box[1].get<double>());
  const int width = int(box[2].get<double>()), height = int(box[3].get<double>());
  ASSERT_GT(width, 10);
  ASSERT_GT(height, 6);
  // The X server shows what the page drew a little later than the page says it drew: look until
  // the screen shows it, or the patience runs out with the last look's faults.
  std::vector<std::string> faults;
  const bool readable = eventually(
      [&] {
        keep();
        faults.clear();
        const Geometry g = x_geometry(xid_of(app, "island-0"));
        const Shot shot = screenshot(app, png);
        if (shot.width == 0 || g.width <= 0) {
          faults.push_back("no screenshot or no window");
          return false;
        }
        const Rgb desktop = shot.at(shot.width - 2, shot.height - 2);
        const Rgb black{0, 0, 0};
        auto say = [&](int x, int y, const Rgb& p) {
          std::ostringstream o;
          o << "at " << x << "," << y << ": " << p << " (desktop " << desktop << ")";
          faults.push_back(o.str());
        };
        for (int dy : {-2, 0, 2}) {
          const int y = g.y + by + height / 2 + dy;
          for (int x = g.x + bx; x < g.x + bx + width && x < shot.width; ++x) {
            const Rgb p = shot.at(x, y);
            if (p.distance(black) <= 12 || p.distance(desktop) <= 12) say(x, y, p);
          }
        }
        // The top left corner is cut away: no black square there.
        if (shot.at(g.x, g.y).distance(black) <= 12) say(g.x, g.y, shot.at(g.x, g.y));
        return faults.empty();
      },
      kPeers);
  EXPECT_TRUE(readable) << faults.size()
                        << " pixels behind the text or in the corner are black or the desktop's, "
                        << (faults.empty() ? "" : faults.front())
                        << (faults.size() > 1 ? "; " + faults.back() : "");
}

void islands_readable(bool composited) {
  // The session's timers stand still: arming lasts until the test moves time on.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped_clock(clock);
  Desktop desktop;
  ASSERT_NE(desktop.d, nullptr);
  std::unique_ptr<Peer> compositor;
  if (composited) compositor = start_compositor();
  if (::testing::Test::HasFailure()) return;
  const std::string mode = composited ? "composited" : "plain";
  Reports reports;
  const int code = run_app(reports, StartOptions{true, false}, [&](const App& app) {
    const auto keep_previewing = [app] {
      on_main(app, [app] {
        shell::preview_island(app);
        return true;
      });
    };
    keep_previewing();
    expect_readable(app, reports, "locked", ".island__title", "island-surface-preview-" + mode + ".png",
                    keep_previewing);
    on_main(app, [app] {
      shell::close_islands(app);
      return true;
    });
    ASSERT_TRUE(eventually([&] { return !app.get_window("island-0"); }, kPeers));

    {
      const auto state = app.state<AppState>();
      auto guard = state->lock();
      guard->prefs.cover_screen = false;
    }
    lock_from_tray(app, 600);
    // Decided once the first report of the system is in, which may not be yet.
    ASSERT_TRUE(eventually([&] { return phase(app) == Phase::Arming; }, kPeers));
    expect_readable(app, reports, "arming", ".island__side--end", "island-surface-arming-" + mode + ".png");

    clock->advance(std::chrono::seconds(4));
    ASSERT_TRUE(eventually([&] { return phase(app) != Phase::Arming; }, kPeers));
    ASSERT_EQ(phase(app), Phase::Locked) << "the keyboard was not taken";
    expect_readable(app, reports, "locked", ".island__title", "island-surface-locked-" + mode + ".png");
    finish(app, std::nullopt);
  });
  EXPECT_EQ(code, 7);
}

TEST(GtkIslandSurface, ReadableWithoutACompositor) { islands_readable(false); }
TEST(GtkIslandSurface, ReadableWithACompositor) { islands_readable(true); }

}  // namespace
}  // namespace lumarel_lib::display
