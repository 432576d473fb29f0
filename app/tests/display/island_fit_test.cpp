// The tall island of the real application on the real GTK shell under Xvfb, at every size, layer
// and width the panel offers: without a compositor the card the page draws fills its window to
// every edge (no band of the window's own fill at the right or the bottom), and with or without
// one the title, the hold button's label and the escape hint are whole. Screenshots are kept for
// a look by eye.

#include <cmath>

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "shell/island_prefs.hpp"
#include "shell/islands.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;

struct Case {
  const char* name;
  shell::IslandPrefs prefs;
};

// The panel's sizes (Small 0.9, Medium 1, Large 1.15) at both layers and the widths the slider
// reaches (680 is held to 640).
const Case kCases[] = {
    {"large-everything", {std::nullopt, std::nullopt, 1.15, shell::Layer::Everything}},
    {"large-windows", {std::nullopt, std::nullopt, 1.15, shell::Layer::Windows}},
    {"large-windows-480", {480.0, std::nullopt, 1.15, shell::Layer::Windows}},
    {"large-everything-480", {480.0, std::nullopt, 1.15, shell::Layer::Everything}},
    {"large-windows-680", {680.0, std::nullopt, 1.15, shell::Layer::Windows}},
    {"large-everything-680", {680.0, std::nullopt, 1.15, shell::Layer::Everything}},
    {"large-windows-420", {420.0, std::nullopt, 1.15, shell::Layer::Windows}},
    {"medium-everything-420", {420.0, std::nullopt, 1.0, shell::Layer::Everything}},
    {"small-windows-680", {680.0, std::nullopt, 0.9, shell::Layer::Windows}},
};

// The page's view of island-0 once its entrance is over: its state, whether the prefs reached it,
// and the texts that must be whole (shown, and not cut by their box).
std::string view_of(double scale) {
  return "(() => { const $ = (id) => document.getElementById(id);"
         " const moving = document.getAnimations().some((a) => a.playState === 'running' &&"
         "   a.effect.getComputedTiming().iterations !== Infinity);"
         " const whole = (e) => !e ? 'missing' : getComputedStyle(e).display === 'none' ? 'hidden' :"
         "   e.scrollWidth > e.clientWidth + 1 ? `cut: ${e.scrollWidth} of ${e.clientWidth}` :"
         "   e.getBoundingClientRect().width > 0 ? true : 'empty';"
         " return { state: $('island').dataset.state, moving,"
         "   scaled: Math.abs(parseFloat(document.documentElement.style.getPropertyValue('--island-scale')) "
         "- " +
         Json(scale).dump() +
         ") < 1e-6,"
         "   title: whole(document.querySelector('.island__title')), hold: whole($('hold-label')),"
         "   hint: whole($('hint')), hintText: $('hint').textContent }; })()";
}

// Along each edge's middle, 3 px inside the window, the screen must show the card's own colour
// (taken beside the left edge); the faults found, empty when the card meets every edge.
std::vector<std::string> edge_faults(const Shot& shot, const Geometry& g) {
  std::vector<std::string> faults;
  const int mid_x = g.x + g.width / 2, mid_y = g.y + g.height / 2;
  const Rgb card = shot.at(g.x + 3, mid_y);
  const struct {
    const char* edge;
    int x, y;
  } probes[] = {
      {"right", g.x + g.width - 4, mid_y},
      {"bottom", mid_x, g.y + g.height - 4},
      {"top", mid_x, g.y + 3},
      {"bottom right", g.x + g.width - 40, g.y + g.height - 4},
  };
  for (const auto& p : probes) {
    const Rgb seen = shot.at(p.x, p.y);
    if (seen.distance(card) > 4) {
      std::ostringstream o;
      o << p.edge << " edge at " << p.x << "," << p.y << ": " << seen << ", the card is " << card;
      faults.push_back(o.str());
    }
  }
  return faults;
}

// Without a compositor the card meets the window's edges; with one it keeps a margin for its
// shadow, and only its texts are looked at.
void islands_fit(bool composited) {
  Desktop desktop;
  ASSERT_NE(desktop.d, nullptr);
  std::unique_ptr<Peer> compositor;
  if (composited) compositor = start_compositor();
  if (::testing::Test::HasFailure()) return;
  Reports reports;
  const int code = run_app(reports, StartOptions{true, false}, [&](const App& app) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      // Fresh islands for each case, made with the case's preferences as a lock makes them.
      on_main(app, [app, prefs = c.prefs] {
        shell::close_islands(app);
        shell::set_island_prefs(app, prefs);
        return true;
      });
      ASSERT_TRUE(eventually([&] { return !app.get_window("island-0"); }, kPeers));
      const auto keep = [app] {
        on_main(app, [app] {
          shell::preview_island(app);
          return true;
        });
      };
      const auto size = shell::island_size(c.prefs, 0, true, false);
      std::optional<Json> view;
      eventually(
          [&] {
            keep();
            view = ask(app, reports, "island-0", view_of(*c.prefs.scale));
            const Geometry g = x_geometry(xid_of(app, "island-0"));
            return view && view->is_object() && (*view)["state"] == "locked" && (*view)["moving"] == false &&
                   (*view)["scaled"] == true && g.width == int(size.width) && g.height == int(size.height) &&
                   x_viewable(xid_of(app, "island-0"));
          },
          kPeers);
      ASSERT_TRUE(view && view->is_object()) << "the island page never answered";
      ASSERT_EQ((*view)["state"], "locked") << view->dump();
      EXPECT_EQ((*view)["title"], true) << "the title is cut: " << view->dump();
      EXPECT_EQ((*view)["hold"], true) << "the hold button's label is cut: " << view->dump();
      EXPECT_EQ((*view)["hint"], true) << "the escape hint is gone or cut: " << view->dump();
      EXPECT_EQ((*view)["hintText"], "or Ctrl + Alt + U");

      const std::string png =
          std::string("island-fit-") + c.name + (composited ? "-composited" : "-plain") + ".png";
      if (composited) {
        (void)screenshot(app, png);
        continue;
      }
      // The X server shows what the page drew a little after the page says so: look until the
      // screen shows a card meeting every edge, or the patience runs out with the last faults.
      std::vector<std::string> faults;
      const bool fits = eventually(
          [&] {
            keep();
            const Geometry g = x_geometry(xid_of(app, "island-0"));
            const Shot shot = screenshot(app, png);
            if (shot.width == 0 || g.width <= 0) {
              faults = {"no screenshot or no window"};
              return false;
            }
            faults = edge_faults(shot, g);
            return faults.empty();
          },
          kPeers);
      EXPECT_TRUE(fits) << faults.size() << " edges the card does not reach: " << faults.front()
                        << (faults.size() > 1 ? "; " + faults.back() : "");
    }
    on_main(app, [app] {
      shell::close_islands(app);
      return true;
    });
  });
  EXPECT_EQ(code, 7);
}

TEST(GtkIslandFit, WithoutACompositorTheCardFillsItsWindowWithEveryTextWhole) { islands_fit(false); }
TEST(GtkIslandFit, WithACompositorEveryTextIsWhole) { islands_fit(true); }

}  // namespace
}  // namespace lumarel_lib::display
