// The panel of the real application in the real GTK shell under Xvfb, with and without a
// compositor: it fits its page, hangs under the point where the tray icon was activated, and
// paints a readable surface behind the page. Screenshots are kept for a look by eye.

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "shell/panel.hpp"
#include "shell/placement.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;

// What the page says of itself: its viewport and the Lock button's rectangle.
constexpr const char* kAskPage = R"JS(
(() => {
  const lock = document.getElementById('lock');
  const r = lock ? lock.getBoundingClientRect() : null;
  return {
    width: window.innerWidth, height: window.innerHeight,
    lock: r && { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
    caret: document.documentElement.dataset.caret || null,
    room: parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--panel-room')) || null,
  };
})()
)JS";

// Reports every press the page receives, with its screen position, under the stage "press".
constexpr const char* kWatchPresses = R"JS(
(() => {
  document.addEventListener('mousedown',
    (e) => window.__LM_BRIDGE.invoke('report', { stage: 'press', press: [e.screenX, e.screenY] }), true);
  return true;
})()
)JS";

// Clicks at a screen point as the user's pointer would.
bool click_at(int x, int y) {
  const std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  return std::system(command.c_str()) == 0;
}

std::optional<double> stored_height(const webshell::App& app) {
  const auto place = shell::panel_place(app);
  std::lock_guard guard(place->mutex);
  return place->height;
}

void panel_on_screen(bool composited) {
  Desktop desktop;
  ASSERT_NE(desktop.d, nullptr);
  std::unique_ptr<Peer> compositor;
  if (composited) compositor = start_compositor();
  if (::testing::Test::HasFailure()) return;
  Reports reports;
  const std::string mode = composited ? "composited" : "plain";

  const int code = run_app(reports, StartOptions{true, false}, [&](const App& a) {
    // Hidden, the page fits itself once it has loaded.
    ASSERT_TRUE(eventually([&] { return stored_height(a).has_value(); }, kPeers))
        << "the page sent no fit_panel";
    constexpr int kPointX = 700, kPointY = 0;
    ASSERT_TRUE(activate_tray_at(kPointX, kPointY));
    auto panel = a.get_window("main");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(eventually(
        [&] {
          auto v = panel->is_visible();
          return v && *v;
        },
        kPeers));
    // Asks the page about itself; null when it does not answer in time.
    auto look = [&]() -> Json { return ask(a, reports, "main", kAskPage, 10s).value_or(nullptr); };
    // The page refits once it learns its room: wait until it has that room, and the window the
    // height the page asked for last.
    Json page;
    ASSERT_TRUE(eventually(
        [&] {
          page = look();
          const auto h = stored_height(a);
          const auto inner = panel->inner_size();
          const auto layout = shell::panel_layout(a);
          if (page.is_null() || !h || !inner || !layout || !layout->caret) return false;
          return page["room"] == std::floor(layout->room) && page["height"] == double(inner->height) &&
                 inner->height == std::uint32_t(std::lround(*h));
        },
        kPeers))
        << "the window never took the page's height: " << page.dump();

    const auto layout = shell::panel_layout(a);
    const auto pos = panel->outer_position().value();
    const auto inner = panel->inner_size().value();
    // Hung under the point, the caret at it.
    EXPECT_EQ(pos.y, kPointY);
    ASSERT_TRUE(layout && layout->caret);
    EXPECT_NEAR(pos.x + *layout->caret, kPointX, 1.0);
    EXPECT_EQ(inner.width, 380u);
    // As tall as its content, or its room when the content is taller.
    EXPECT_LE(inner.height, std::uint32_t(layout->room));

    SCOPED_TRACE(page.dump());
    EXPECT_EQ(page["height"].get<double>(), double(inner.height));
    EXPECT_EQ(page["caret"], "top");
    ASSERT_TRUE(page["lock"].is_object()) << "no Lock button";
    EXPECT_GE(page["lock"]["top"].get<double>(), 0);
    EXPECT_GE(page["lock"]["left"].get<double>(), 0);
    EXPECT_LE(page["lock"]["bottom"].get<double>(), double(inner.height));
    EXPECT_LE(page["lock"]["right"].get<double>(), double(inner.width));

    // Once the fade in has ended and the page has drawn, look at the screen until the body's
    // surface shows there (a compositor draws on its own time).
    const Rgb surface{0xf6, 0xf3, 0xee};  // the light theme's panel surface
    EXPECT_TRUE(settled(a, reports, "main")) << "the panel never settled";
    Shot shot;
    lumarel::testing::eventually(
        [&] {
          shot = screenshot(a, "native-panel-" + mode + ".png", Shots::Web);
          return shot.width > pos.x + 3 && shot.height > pos.y + 40 &&
                 shot.at(pos.x + 3, pos.y + 40).distance(surface) < 24;
        },
        kPeers);
    ASSERT_GT(shot.width, 0) << "no screenshot";
    ASSERT_LE(pos.x + int(inner.width), shot.width);
    ASSERT_LE(pos.y + int(inner.height), shot.height);
    const Rgb root = shot.at(shot.width - 3, shot.height - 3);
    // Without a compositor the root window's own background shows.
    if (!composited) {
      EXPECT_EQ(root.distance(Rgb{0x3a, 0x6e, 0xa5}), 0) << "the desktop colour did not take";
    }
    const Rgb black{0, 0, 0};
    // Down the left edge of the body, beside the text: the painted surface.
    for (int y = 40; y < int(inner.height) - 20; y += 40) {
      SCOPED_TRACE("y " + std::to_string(y));
      const Rgb p = shot.at(pos.x + 3, pos.y + y);
      EXPECT_GT(p.distance(black), 60);
      EXPECT_GT(p.distance(root), 20);
      EXPECT_LT(p.distance(surface), 24);
    }
    // The rounded corner is cut away: the desktop shows there, not a black square.
    const Rgb corner = shot.at(pos.x, pos.y + int(inner.height) - 1);
    EXPECT_LT(corner.distance(root), 24);
    // Beside the caret, above the body's top edge, the desktop shows too.
    EXPECT_LT(shot.at(pos.x + 40, pos.y + 4).distance(root), 24);

    // Clicks outside the outline fall through; inside, the page has them.
    ASSERT_TRUE(ask(a, reports, "main", kWatchPresses, 30s)) << "the page does not watch presses";
    ASSERT_TRUE(click_at(pos.x + 40, pos.y + 4));
    ASSERT_TRUE(click_at(pos.x + 4, pos.y + 200));
    const auto press = reports.first("press", 30s);
    ASSERT_TRUE(press) << "the page had no press";
    // Presses arrive in order: one outside would have come first.
    EXPECT_EQ((*press)["press"], (Json{pos.x + 4, pos.y + 200}));
  });
  EXPECT_EQ(code, 7);
}

// The page's content grows and shrinks, past its room and back, while the panel is shown and while
// it is hidden (then fitted first to a height taller than the screen, as at start-up); after every
// fit the window is exactly as tall as the page asked, and the page's viewport is that tall too.
void refits(bool composited) {
  Desktop desktop;
  ASSERT_NE(desktop.d, nullptr);
  std::unique_ptr<Peer> compositor;
  if (composited) compositor = start_compositor();
  if (::testing::Test::HasFailure()) return;
  Reports reports;

  const int code = run_app(reports, StartOptions{true, false}, [&](const App& a) {
    ASSERT_TRUE(eventually([&] { return stored_height(a).has_value(); }, kPeers))
        << "the page sent no fit_panel";
    auto panel = a.get_window("main");
    ASSERT_TRUE(panel);
    auto visible = [&] {
      auto v = panel->is_visible();
      return v && *v;
    };
    // Evaluates the expression in the page; null when it does not answer in time.
    auto page = [&](const std::string& expression) -> Json {
      return ask(a, reports, "main", expression, 10s).value_or(nullptr);
    };
    for (int round = 0; round < 20; ++round) {
      // Heights past the room (the screen is 800 high) and back, shown and hidden.
      const int extra = (round * 337) % 1100;
      const bool hidden = round % 3 == 1;
      SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(extra) + " px more" +
                   (hidden ? ", fitted hidden" : ""));
      if (hidden) {
        shell::hide_panel(a);
        ASSERT_TRUE(eventually([&] { return !visible(); }, kPeers));
      } else if (!visible()) {
        shell::show_panel(a);
        ASSERT_TRUE(eventually(visible, kPeers));
      }
      const Json grown = page(
          "(() => { let s = document.getElementById('lm-test-extra');"
          " if (!s) { s = document.createElement('div'); s.id = 'lm-test-extra';"
          " document.querySelector('.app__body').append(s); }"
          " s.style.height = '" +
          std::to_string(extra) + "px'; s.style.flex = 'none';" +
          // Hidden, the page also forgets its room, as at start-up before the first placement: it
          // fits to its default room, taller than this screen, until the opening tells it.
          std::string(hidden ? " document.documentElement.style.removeProperty('--panel-room');"
                               " window.dispatchEvent(new Event('lm-panel-room'));"
                             : "") +
          " return { done: true }; })()");
      ASSERT_FALSE(grown.is_null()) << "the page did not answer";
      if (hidden) {
        shell::show_panel(a);
        ASSERT_TRUE(eventually(visible, kPeers));
      }
      Json seen;
      const bool fitted = eventually(
          [&] {
            seen = page(
                "({ height: window.innerHeight, card: "
                "parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--panel-card')) })");
            const auto h = stored_height(a);
            const auto inner = panel->inner_size();
            if (seen.is_null() || !h || !inner) return false;
            seen["window"] = inner->height;
            seen["asked"] = *h;
            return inner->height == std::uint32_t(std::lround(*h)) && seen["height"] == double(inner->height);
          },
          kPeers);
      ASSERT_TRUE(fitted) << "the window did not take the page's height: " << seen.dump();
    }
  });
  EXPECT_EQ(code, 7);
}

TEST(GtkPanel, ReadableFittedAndPlacedWithoutACompositor) { panel_on_screen(false); }
TEST(GtkPanel, TakesThePagesHeightAtEveryFitWithoutACompositor) { refits(false); }
TEST(GtkPanel, TakesThePagesHeightAtEveryFitWithACompositor) { refits(true); }
TEST(GtkPanel, ReadableFittedAndPlacedWithACompositor) { panel_on_screen(true); }

}  // namespace
}  // namespace lumarel_lib::display
