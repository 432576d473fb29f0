// The panel window on the in-memory shell and manual time: placement under the tray icon, the
// page's fitting, fades, the delayed hide and its generation, and the focus-lost rule.

#include <cmath>
#include <limits>

#include "app_fixture.hpp"
#include "shell/islands.hpp"
#include "shell/panel.hpp"
#include "shell/placement.hpp"
#include "webshell/effects.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
using webshell::fake::Emit;

// ---- the placement rule

TEST(PanelPlacement, Table) {
  using shell::PlacementAnchor;
  const shell::PlacementArea retina{0, 50, 2880, 1750};
  const shell::PlacementArea plain{0, 32, 1920, 1048};
  const shell::PlacementArea left_display{-1920, 0, 1920, 1080};
  const struct {
    const char* name;
    shell::PlacementInput in;
    std::int32_t x, y;
    std::optional<double> caret;
    double room;
    bool hidden;
  } cases[] = {
      {"an icon in the middle of a scale-2 display",
       {2, 760, 1120, PlacementAnchor{1400, 0, 44, 44}, retina},
       1042,
       50,
       190.0,
       867,
       false},
      {"an icon near the right edge: the panel gives up part of its margin for the caret to reach it",
       {2, 760, 1120, PlacementAnchor{2800, 0, 44, 44}, retina},
       2880 - 760 - 8,
       50,
       355.0,
       867,
       false},
      {"an icon in the lower half: the panel stands above it, no caret",
       {1, 380, 560, PlacementAnchor{900, 1040, 24, 24}, plain},
       722,
       480,
       std::nullopt,
       1040,
       false},
      {"no anchor: the top right of the work area",
       {1, 380, 560, std::nullopt, plain},
       1532,
       32,
       std::nullopt,
       1040,
       false},
      {"an icon behind the housing: top right, no caret",
       {2, 760, 1120, PlacementAnchor{1400, 0, 44, 44, true}, retina},
       2104,
       50,
       std::nullopt,
       867,
       true},
      {"a work area narrower than the panel: the upper bound wins",
       {1, 380, 560, PlacementAnchor{100, 0, 20, 20}, {0, 0, 300, 800}},
       -88,
       20,
       198.0,
       792,
       false},
      {"a panel taller than its room keeps its top in view",
       {1, 380, 2000, PlacementAnchor{900, 0, 24, 24}, plain},
       722,
       32,
       190.0,
       1040,
       false},
      {"a small work area still gives a room of 200",
       {1, 380, 560, PlacementAnchor{900, 0, 24, 24}, {0, 0, 1920, 150}},
       722,
       0,
       190.0,
       200,
       false},
      {"x 821.5 rounds away from zero",
       {1, 380, 560, PlacementAnchor{1001.5, 0, 20, 20}, plain},
       822,
       32,
       190.0,
       1040,
       false},
      {"x -1178.5 rounds away from zero",
       {1, 380, 560, PlacementAnchor{-998.5, 0, 20, 20}, left_display},
       -1179,
       20,
       190.0,
       1072,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = shell::compute_placement(c.in);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
    EXPECT_EQ(p.layout.caret, c.caret);
    EXPECT_EQ(p.layout.room, c.room);
    EXPECT_EQ(p.layout.icon_hidden, c.hidden);
  }
}

// Where the caret the panel's outline draws points, in physical pixels on the screen: the x of its
// tip, the outline's highest point.
double caret_tip_on_screen(const shell::Placement& placed, double scale, double width) {
  const auto ops = webshell::panel_outline(width / scale, 560, placed.layout.caret);
  double top = -1, sum = 0;
  int n = 0;
  for (const auto& op : ops)
    for (const auto& pt : op.points) {
      if (pt[1] > top + 1e-9) {
        top = pt[1];
        sum = n = 0;
      }
      if (std::abs(pt[1] - top) <= 1e-9) {
        sum += pt[0];
        ++n;
      }
    }
  return placed.x + (sum / n) * scale;
}

// The caret points at the icon wherever it sits along the top of the screen, both edges included:
// the tip, as the outline draws it, is over the icon's centre (a clicked point, as a tray host
// reports it, or an icon's rectangle) within the rounding of the window's position, and the panel
// stays inside the work area. Only an icon whose centre is nearer the edge than half the caret's
// width is missed, by what it lacks of that.
TEST(PanelPlacement, TheCaretPointsAtTheIconAlongTheWholeTopEdge) {
  using shell::PlacementAnchor;
  const shell::PlacementArea plain{0, 32, 1920, 1048};
  const shell::PlacementArea retina{0, 50, 2880, 1750};
  const shell::PlacementArea left_display{-1920, 0, 1920, 1080};
  const struct {
    const char* name;
    double scale;
    PlacementAnchor icon;
    shell::PlacementArea area;
    double miss;  // how far the tip may be from the icon's centre, physical pixels
  } cases[] = {
      {"the middle", 1, {900, 0, 24, 24}, plain, 0.5},
      {"within the margin of the left edge", 1, {20, 4, 24, 24}, plain, 0.5},
      {"a click 15 from the left edge", 1, {15, 12, 0, 0}, plain, 0.5},
      {"an icon flush with the left edge", 1, {0, 4, 24, 24}, plain, 1.5},
      {"within the margin of the right edge", 1, {1876, 4, 24, 24}, plain, 0.5},
      {"a click 15 from the right edge", 1, {1905, 12, 0, 0}, plain, 0.5},
      {"an icon flush with the right edge", 1, {1896, 4, 24, 24}, plain, 1.5},
      {"the right edge at scale 2", 2, {2822, 0, 44, 44}, retina, 1},
      {"the left edge at scale 2", 2, {10, 0, 44, 44}, retina, 1},
      {"the right edge of a display left of the primary", 1, {-36, 4, 24, 24}, left_display, 0.5},
      {"the left edge of a display left of the primary", 1, {-1908, 4, 24, 24}, left_display, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double width = 380 * c.scale;
    const auto placed = shell::compute_placement({c.scale, width, 560 * c.scale, c.icon, c.area});
    ASSERT_TRUE(placed.layout.caret);
    const double centre = c.icon.x + c.icon.width / 2;
    EXPECT_NEAR(caret_tip_on_screen(placed, c.scale, width), centre, c.miss);
    EXPECT_GE(placed.x, c.area.left);
    EXPECT_LE(placed.x + width, c.area.left + c.area.width);
  }
}

TEST(PanelPlacement, ToInt32SaturatesAndRoundsHalfAwayFromZero) {
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  const struct {
    double in;
    std::int32_t out;
  } cases[] = {{0.5, 1},
               {-0.5, -1},
               {2.49, 2},
               {-2.5, -3},
               {1e12, max},
               {-1e12, min},
               {std::numeric_limits<double>::infinity(), max},
               {-std::numeric_limits<double>::infinity(), min},
               {std::nan(""), 0},
               {2147483647.4, max}};
  for (const auto& c : cases) EXPECT_EQ(shell::to_i32(c.in), c.out) << c.in;
  EXPECT_EQ(shell::hold(5, 10, 2), 2);  // crossed bounds: defined, the upper one wins
}

// ---- the panel window

// A later start on a 1440 x 900 display at scale 2, its work area below a 50-pixel menu bar.
class Panel : public AppTest {
 protected:
  void before_start() override {
    write_welcomed();
    webshell::Monitor m{"retina", {0, 0}, {2880, 1800}, {{0, 50}, {2880, 1750}}, 2.0};
    fake->set_monitors({m});
  }
  void click_icon(double x = 1400) {
    webshell::TrayIconEvent e;
    e.kind = webshell::TrayIconEvent::Kind::Click;
    e.id = "main";
    e.rect = {webshell::PhysicalPosition{std::int32_t(x), 0}, webshell::PhysicalSize{44, 44}};
    fake->tray_event("main", e);
  }
  bool visible() const { return fake->window("main")->visible; }
  std::vector<std::string> panel_events() const {
    std::vector<std::string> out;
    for (const auto& e : fake->emits())
      if (e.event.rfind("panel-", 0) == 0) out.push_back(e.event);
    return out;
  }
  std::size_t count_op(const std::string& op) const {
    const auto ops = fake->ops();
    return std::size_t(std::count(ops.begin(), ops.end(), op));
  }
};

TEST_F(Panel, OpenAndHideWithTheirFades) {
  fake->clear_ops();
  click_icon();
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"position main 1042,50", "shape main 380x560 caret 190",
                                                   "fade main 0 0", "show main", "unminimize main",
                                                   "focus main", "fade main 1 0.18"}));
  EXPECT_TRUE(visible());
  EXPECT_EQ(fake->window("main")->alpha, 1.0);
  fake->clear_ops();
  EXPECT_EQ(call("hide_panel"), nullptr);
  EXPECT_EQ(fake->ops(), std::vector<std::string>{"fade main 0 0.13"});
  EXPECT_TRUE(visible()) << "still fading out";
  EXPECT_TRUE(shell::panel_closing(*app));
  advance_when_waiting(149ms);
  fake->run_until([] { return false; }, 20ms);
  EXPECT_TRUE(visible());
  fake->advance(1ms);
  ASSERT_TRUE(fake->run_until([&] { return !visible(); }));
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"fade main 0 0.13", "hide main"}));
  EXPECT_FALSE(shell::panel_closing(*app));
  EXPECT_EQ(panel_events(), (std::vector<std::string>{"panel-caret", "panel-room", "panel-icon-hidden",
                                                      "panel-open", "panel-closing"}));
}

TEST_F(Panel, EventsGoToThePanelInOrderWithTheirPayloads) {
  EXPECT_EQ(call("panel_layout"), nullptr);
  fake->clear_ops();
  click_icon();
  const auto emits = fake->emits();
  ASSERT_GE(emits.size(), 4u);
  const std::vector<Emit> last(emits.end() - 4, emits.end());
  EXPECT_EQ(last, (std::vector<Emit>{{"main", "panel-caret", Json{{"x", 190.0}}},
                                     {"main", "panel-room", 867.0},
                                     {"main", "panel-icon-hidden", false},
                                     {"main", "panel-open", nullptr}}));
  EXPECT_EQ(call("panel_layout"), (Json{{"caret", 190.0}, {"room", 867.0}, {"iconHidden", false}}));
}

TEST_F(Panel, AShowDuringTheFadeOutCancelsTheHide) {
  click_icon();
  const int before = waiters();
  call("hide_panel");
  fake->clear_ops();
  fake->menu_item("main", "open");
  // Caught while fading: no jump to alpha 0, it fades back from where it is.
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"position main 2104,50", "shape main 380x560", "show main",
                                                   "unminimize main", "focus main", "fade main 1 0.18"}));
  EXPECT_EQ(panel_events().back(), "panel-open");
  EXPECT_FALSE(shell::panel_closing(*app));
  // The show cancelled the pending hide: nothing waits for it, and its time passing hides nothing.
  EXPECT_EQ(waiters(), before);
  fake->advance(150ms);
  fake->run_until([] { return false; }, 50ms);
  EXPECT_TRUE(visible());
  EXPECT_EQ(count_op("hide main"), 0u);
}

TEST_F(Panel, ASecondHideDuringTheFadeDoesNothing) {
  click_icon();
  const int before = waiters();
  call("hide_panel");
  click_icon();  // the panel still shows, so the click closes, which is under way
  call("hide_panel");
  EXPECT_EQ(count_op("fade main 0 0.13"), 1u);
  const auto events = panel_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "panel-closing"), 1);
  finish_hide(before);
  EXPECT_EQ(count_op("hide main"), 1u);
  // Hidden, a hide does nothing and says nothing.
  fake->clear_ops();
  call("hide_panel");
  EXPECT_TRUE(fake->ops().empty());
  const auto after = panel_events();
  EXPECT_EQ(std::count(after.begin(), after.end(), "panel-closing"), 1);
}

TEST_F(Panel, ShowingAnOpenPanelReplacesItWithoutResettingItsAlpha) {
  click_icon();
  fake->clear_ops();
  fake->menu_item("main", "open");
  EXPECT_EQ(count_op("fade main 0 0"), 0u);
  EXPECT_EQ(fake->ops().front(), "position main 2104,50");  // the fake's tray tells no rectangle
  EXPECT_EQ(panel_events().back(), "panel-open");
}

// A panel opened to tell why a lock did not start comes up without the keyboard focus and takes
// none, not on a click either, until it hides; the next open takes the focus as ever. An open
// panel that has the focus keeps it.
TEST_F(Panel, APanelShownWithoutTheFocusTakesNoneUntilItHides) {
  fake->clear_ops();
  shell::show_panel_without_focus(*app);
  EXPECT_EQ(fake->ops(),
            (std::vector<std::string>{"refuse-focus main", "position main 2104,50", "shape main 380x560",
                                      "fade main 0 0", "show main", "unminimize main", "fade main 1 0.18"}));
  EXPECT_EQ(panel_events().back(), "panel-open");
  expect_panel_without_focus();
  shell::show_panel_without_focus(*app);
  expect_panel_without_focus();

  const int before = waiters();
  click_icon();  // the panel shows: the click closes it
  finish_hide(before);
  click_icon();
  const auto panel = fake->window("main");
  EXPECT_TRUE(panel->visible);
  EXPECT_TRUE(panel->config.accepts_focus);
  EXPECT_TRUE(panel->focused);

  shell::show_panel_without_focus(*app);
  EXPECT_TRUE(fake->window("main")->focused) << "an open panel in use keeps its focus";
  EXPECT_TRUE(fake->window("main")->config.accepts_focus);
}

TEST_F(Panel, FocusLossHidesUnlessIslandsJustAppeared) {
  const struct {
    std::int64_t since_islands_ms;
    bool hides;
  } cases[] = {{500, false}, {699, false}, {700, true}, {800, true}, {-100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_islands_ms);
    click_icon();
    ASSERT_TRUE(visible());
    shell::islands_seen(*app)->shown_at = std::uint64_t(clock->unix_ms() - c.since_islands_ms);
    const int before = waiters();
    fake->focus_changed("main", false);
    EXPECT_EQ(shell::panel_closing(*app), c.hides);
    if (c.hides) {
      EXPECT_EQ(panel_events().back(), "panel-closing");
      finish_hide(before);
    } else {
      EXPECT_EQ(panel_events().back(), "panel-open");
      call("hide_panel");
      finish_hide(before);
    }
    ASSERT_FALSE(visible());
  }
}

// Islands appearing may take the focus: a loss within 700 ms of their showing, on the same clock
// as the rule, keeps the panel open; a later one hides it.
TEST_F(Panel, IslandsShownByAPreviewKeepThePanelOpenThroughTheirFocusGrab) {
  click_icon();
  ASSERT_TRUE(visible());
  call("preview_island");
  ASSERT_TRUE(window_open("island-0"));
  // The preview's refocus and its end both sleep on the clock; the refocus is let run out.
  advance_when_waiting(699ms, 2);
  ASSERT_TRUE(fake->run_until([&] { return waiters() == 1 && count_op("focus main") == 2; }));
  fake->focus_changed("main", false);
  EXPECT_FALSE(shell::panel_closing(*app));
  EXPECT_EQ(panel_events().back(), "panel-open");
  clock->advance(1ms);
  const int before = waiters();
  fake->focus_changed("main", false);
  EXPECT_TRUE(shell::panel_closing(*app));
  EXPECT_EQ(panel_events().back(), "panel-closing");
  finish_hide(before);
}

TEST_F(Panel, FitHoldsTheHeightAndPlacesOnlyAShownPanel) {
  fake->clear_ops();
  const auto events_before = fake->emits().size();
  EXPECT_EQ(call("fit_panel", {{"height", 150}}), nullptr);
  EXPECT_EQ(fake->ops(), std::vector<std::string>{"size main 760x400"});  // 380 x 200 at scale 2
  EXPECT_EQ(fake->emits().size(), events_before) << "a hidden panel is only resized";
  EXPECT_EQ(call("panel_layout"), nullptr);
  {
    const auto place = shell::panel_place(*app);
    std::lock_guard guard(place->mutex);
    EXPECT_EQ(place->height, 200.0);
  }
  fake->clear_ops();
  click_icon();
  EXPECT_EQ(fake->ops().at(1), "shape main 380x200 caret 190");  // opened with the stored height
  fake->clear_ops();
  EXPECT_EQ(call("fit_panel", {{"height", 5000}}), nullptr);
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"size main 760x4000", "position main 1042,50",
                                                   "shape main 380x2000 caret 190"}));
  EXPECT_EQ(panel_events().back(), "panel-icon-hidden");
  EXPECT_EQ(call("fit_panel", {{"height", 640.5}}), nullptr);
  EXPECT_EQ(fake->window("main")->size, (webshell::PhysicalSize{760, 1281}));
  EXPECT_NE(call_error("fit_panel", {{"height", "tall"}}).find("height"), std::string::npos);
  EXPECT_NE(call_error("fit_panel").find("height"), std::string::npos);
}

TEST_F(Panel, TheTrayIconsOwnRectangleAnchorsAndTheHousingHidesIt) {
  // A notched display: the icon sits in the housing's gap at the top.
  fake->set_screens({webshell::ScreenDescription{0, 0, 1440, 900, 2.0, 32.0, 620.0, 620.0}});
  const struct {
    const char* name;
    webshell::Rect rect;
    std::string position;
    Json caret;
    bool hidden;
  } cases[] = {
      {"icon in the gap",
       {webshell::PhysicalPosition{1400, 0}, webshell::PhysicalSize{44, 44}},
       "position main 2104,50",
       nullptr,
       true},
      {"icon beside the gap",
       {webshell::PhysicalPosition{400, 0}, webshell::PhysicalSize{44, 44}},
       "position main 42,50",
       Json{{"x", 190.0}},
       false},
      {"logical rectangle at scale 2",
       {webshell::LogicalPosition{200, 0}, webshell::LogicalSize{22, 22}},
       "position main 42,50",
       Json{{"x", 190.0}},
       false},
      {"a rectangle without width is none",
       {webshell::PhysicalPosition{400, 0}, webshell::PhysicalSize{0, 44}},
       "position main 2104,50",
       nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->set_tray_rect("main", c.rect);
    fake->clear_ops();
    fake->menu_item("main", "open");
    EXPECT_EQ(fake->ops().front(), c.position);
    const auto emits = fake->emits();
    EXPECT_EQ(emits[emits.size() - 4].payload, c.caret);
    EXPECT_EQ(emits[emits.size() - 2].payload, c.hidden);
  }
}

TEST_F(Panel, PlacementFromAnotherThreadRunsOnTheMainThread) {
  // Its visibility query waits for the main thread, which the test runs here.
  std::thread other([&] { shell::show_panel(*app); });
  const bool opened = fake->run_until([&] {
    const auto events = panel_events();
    return visible() && !events.empty() && events.back() == "panel-open";
  });
  other.join();
  ASSERT_TRUE(opened);
  EXPECT_EQ(panel_events(),
            (std::vector<std::string>{"panel-caret", "panel-room", "panel-icon-hidden", "panel-open"}));
  EXPECT_EQ(fake->ops().back(), "fade main 1 0.18");
}

TEST_F(Panel, NoDisplayOfThisSystemHasANotch) { EXPECT_FALSE(shell::islands_seen(*app)->has_notch.load()); }

class NotchedPanel : public AppTest {
  void before_start() override {
    fake->set_screens({webshell::ScreenDescription{0, 0, 1512, 982, 2.0, 32.0, 662.0, 662.0}});
  }
};

TEST_F(NotchedPanel, StartUpReadsTheMainScreensNotch) {
  EXPECT_TRUE(shell::islands_seen(*app)->has_notch.load());
}

}  // namespace
}  // namespace lumarel_lib
