// Islands: the size rule, their placement by layer, their re-placement when the preferences
// change, and the preview, on the in-memory shell with a manual clock.

#include "shell/islands.hpp"
#include "app_fixture.hpp"
#include "shell/island_prefs.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
using shell::IslandPrefs;
using shell::IslandSize;
using shell::Layer;
using webshell::PhysicalPosition;
using webshell::PhysicalSize;

TEST(IslandSizeRule, WidthScalePadAndRounding) {
  struct Case {
    IslandPrefs prefs;
    std::size_t index;
    bool tall, notch;
    IslandSize expected;
  } cases[] = {
      // width: absent, below, inside and above its range; compact keeps 40 off, but not below 400
      {{}, 0, true, false, {480, 160}},
      {{}, 0, false, false, {440, 40}},
      {{300.0, {}, {}, {}}, 0, true, false, {420, 160}},
      {{300.0, {}, {}, {}}, 0, false, false, {400, 40}},
      {{430.0, {}, {}, {}}, 0, false, false, {400, 40}},
      {{700.0, {}, {}, {}}, 0, false, false, {600, 40}},
      {{1000.0, {}, {}, {}}, 0, true, false, {640, 160}},
      {{1000.0, {}, {}, {}}, 0, false, false, {600, 40}},
      // scale: absent, below and above its range; the compact island ignores it
      {{{}, {}, 0.5, {}}, 1, true, false, {480, 144}},  // round(32 + 0.85 x 104 + 24) = round(144.4)
      {{{}, {}, 2.0, {}}, 1, true, false, {480, 191}},  // round(191.2)
      {{{}, {}, 2.0, {}}, 1, false, false, {440, 40}},
      // the notch pad: island 0 of a notched main screen, unless the layer is Windows
      {{}, 0, true, true, {480, 172}},
      {{{}, {}, 2.0, {}}, 0, true, true, {480, 203}},
      {{{}, {}, {}, Layer::Everything}, 0, true, true, {480, 172}},
      {{{}, {}, 2.0, Layer::Windows}, 0, true, true, {480, 191}},
      {{}, 1, true, true, {480, 160}},
      {{}, 0, false, true, {440, 40}},
      // a sum ending in .5 rounds away from zero (not to the even neighbour)
      {{{}, {}, 0.9086538461538461, {}}, 0, true, false, {480, 151}},
      {{{}, {}, 1.0048076923076923, {}}, 0, true, false, {480, 161}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::island_size(c.prefs, c.index, c.tall, c.notch), c.expected)
        << shell::to_json_text(c.prefs) << " island " << c.index << (c.tall ? " tall" : " compact")
        << (c.notch ? " notch" : "");
  }
}

TEST(IslandScript, NotchOnlyForIslandZeroAndThePrefsAsWritten) {
  const IslandPrefs p{500.0, {}, {}, Layer::Windows};
  const std::string prefs = R"({"width":500,"radius":null,"scale":null,"layer":"windows"})";
  EXPECT_EQ(shell::island_script(0, p, true),
            "window.__LM_ISLAND = { platform: 'linux', notch: true, prefs: " + prefs + " };");
  EXPECT_EQ(shell::island_script(1, p, true),
            "window.__LM_ISLAND = { platform: 'linux', notch: false, prefs: " + prefs + " };");
  EXPECT_EQ(shell::island_script(0, p, false),
            "window.__LM_ISLAND = { platform: 'linux', notch: false, prefs: " + prefs + " };");
}

class Islands : public AppTest {
 protected:
  void before_start() override {
    // Two 2x displays side by side, each with a bar at its top.
    fake->set_monitors({webshell::Monitor{"a", {0, 0}, {2880, 1800}, {{0, 74}, {2880, 1726}}, 2.0},
                        webshell::Monitor{"b", {2880, 200}, {1920, 1080}, {{2880, 260}, {1920, 1020}}, 2.0}});
  }
  void set(Json prefs) { call("set_island_prefs", {{"prefs", std::move(prefs)}}); }
  // Nothing when the window is not open.
  std::optional<PhysicalSize> size_of(const std::string& label) const {
    auto w = fake->window(label);
    return w ? std::optional(w->size) : std::nullopt;
  }
  std::optional<std::uint32_t> height_of(const std::string& label) const {
    auto size = size_of(label);
    return size ? std::optional(size->height) : std::nullopt;
  }
  std::optional<PhysicalPosition> position_of(const std::string& label) const {
    auto w = fake->window(label);
    return w ? std::optional(w->position) : std::nullopt;
  }
  int count_ops(const std::string& op) const {
    int n = 0;
    for (const auto& o : fake->ops()) n += o == op;
    return n;
  }
};

TEST_F(Islands, PlacedCentredBelowTheMenuBarWithEitherLayer) {
  // The fake's windows take the primary display's scale (2): logical sizes show doubled. X keeps
  // the desktop's bars above the islands, so both layers hang them from the work area's top.
  call("preview_island");
  EXPECT_EQ(size_of("island-0"), (PhysicalSize{960, 320}));
  EXPECT_EQ(position_of("island-0"), (PhysicalPosition{960, 74}));    // ((2880 / 2 - 480) / 2) x 2
  EXPECT_EQ(position_of("island-1"), (PhysicalPosition{3360, 260}));  // ((1920 / 2 - 480) / 2 + 1440) x 2
  const auto shown = fake->window("island-0");
  ASSERT_TRUE(shown);
  const auto& island = *shown;
  EXPECT_TRUE(island.visible);
  EXPECT_FALSE(island.focused);
  EXPECT_EQ(island.config.page, "island.html");
  EXPECT_EQ(island.config.title, "Lumarel");
  EXPECT_FALSE(island.config.resizable);
  EXPECT_FALSE(island.config.decorations);
  EXPECT_TRUE(island.config.transparent);
  EXPECT_TRUE(island.config.always_on_top);
  EXPECT_FALSE(island.config.shadow);
  EXPECT_FALSE(island.config.focused);
  EXPECT_TRUE(island.config.visible_on_all_workspaces);
  EXPECT_EQ(island.level, webshell::kLevelAboveMenuBar);

  set(Json{{"layer", "windows"}, {"width", 600}});
  EXPECT_EQ(size_of("island-0"), (PhysicalSize{1200, 320}));
  EXPECT_EQ(position_of("island-0"), (PhysicalPosition{840, 74}));
  EXPECT_EQ(position_of("island-1"), (PhysicalPosition{3240, 260}));
  EXPECT_EQ(fake->window("island-0")->level, webshell::kLevelFloating);
  EXPECT_EQ(fake->window("island-1")->level, webshell::kLevelFloating);
  set(Json{{"layer", "everything"}, {"width", 600}});
  EXPECT_EQ(position_of("island-0"), (PhysicalPosition{840, 74}));
  EXPECT_EQ(position_of("island-1"), (PhysicalPosition{3240, 260}));
  EXPECT_EQ(fake->window("island-1")->level, webshell::kLevelAboveMenuBar);

  // Islands built while the layer is Windows float at that level from the start.
  set(Json{{"layer", "windows"}});
  // The preview's end sleeps beside the delayed saves of the changes: time moves until it ends.
  ASSERT_TRUE(fake->run_until([&] {
    if (!window_open("island-0")) return true;
    clock->advance(4s);
    return false;
  }));
  call("preview_island");
  EXPECT_EQ(fake->window("island-0")->level, webshell::kLevelFloating);
  EXPECT_EQ(position_of("island-0"), (PhysicalPosition{960, 74}));
}

TEST_F(Islands, StayInsideTheWorkAreaAndPaintTheCardsSurface) {
  // A display whose work area leaves a bar on the left (a side dock) and one at the top.
  fake->set_monitors({webshell::Monitor{"a", {0, 0}, {1000, 800}, {{300, 40}, {700, 760}}, 1.0}});
  call("preview_island");
  // Centred on the display the island would start at 260, under the side dock.
  EXPECT_EQ(position_of("island-0"), (PhysicalPosition{300, 40}));
  const auto island = *fake->window("island-0");
  ASSERT_TRUE(island.fill);
  EXPECT_EQ(*island.fill, (webshell::Rgba{0x20, 0x1b, 0x17, 255}));
  EXPECT_EQ(island.fill_radius, 16);
  // The page zooms the card, corners included, by the scale.
  set(Json{{"radius", 10}, {"scale", 1.2}});
  EXPECT_DOUBLE_EQ(fake->window("island-0")->fill_radius, 12);
  set(Json{{"radius", 10}, {"scale", 5}});
  EXPECT_DOUBLE_EQ(fake->window("island-0")->fill_radius, 13);
}

TEST_F(Islands, ANotchedMainScreenGivesIslandZeroRoomUnlessTheLayerIsWindows) {
  shell::islands_seen(*app)->has_notch = true;
  call("preview_island");
  EXPECT_EQ(height_of("island-0"), 172u * 2);
  EXPECT_EQ(height_of("island-1"), 160u * 2);
  EXPECT_NE(fake->window("island-0")->config.init_scripts.at(0).find("notch: true"), std::string::npos);
  EXPECT_NE(fake->window("island-1")->config.init_scripts.at(0).find("notch: false"), std::string::npos);
  set(Json{{"layer", "windows"}});
  EXPECT_EQ(height_of("island-0"), 160u * 2);
  set(Json{{"scale", 2}});
  EXPECT_EQ(height_of("island-0"), 203u * 2);
}

TEST_F(Islands, OpenIslandsKeepTheirKindAcrossAChange) {
  // Compact islands while a lock arms; at scale 2 they are 80 physical pixels high.
  call("start_lock", {{"armDelayMs", 3000}, {"deviceIds", Json::array()}});
  ASSERT_EQ(size_of("island-0"), (PhysicalSize{880, 80}));
  set(Json{{"width", 560}, {"scale", 1.3}});
  EXPECT_EQ(size_of("island-0"), (PhysicalSize{1040, 80}));
  EXPECT_EQ(size_of("island-1"), (PhysicalSize{1040, 80}));
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle && !window_open("island-0"); }));

  // Tall islands in a preview: the height follows the scale at once.
  call("preview_island");
  EXPECT_EQ(size_of("island-0"), (PhysicalSize{1120, 382}));  // 560 x round(191.2)
  set(Json{{"width", 300}, {"scale", 0.9}});
  EXPECT_EQ(size_of("island-0"), (PhysicalSize{840, 300}));  // 420 x round(149.6)
  EXPECT_EQ(size_of("island-1"), (PhysicalSize{840, 300}));

  // A hidden island counts as tall; a window that only looks like an island is left alone.
  ASSERT_TRUE(app->get_window("island-1")->hide());
  auto other =
      webshell::WebviewWindowBuilder(*app, "island-extra", "island.html").inner_size(100, 30).build();
  ASSERT_TRUE(other);
  set(Json{{"width", 500}, {"scale", 1}});
  EXPECT_EQ(size_of("island-1"), (PhysicalSize{1000, 320}));
  EXPECT_EQ(size_of("island-extra"), (PhysicalSize{200, 60}));
}

TEST_F(Islands, CompactIslandsOnAThreeTimesDisplayStayCompact) {
  fake->set_monitors({webshell::Monitor{"c", {0, 0}, {4320, 2700}, {{0, 90}, {4320, 2610}}, 3.0}});
  // Windows built now take the new primary's scale.
  call("start_lock", {{"armDelayMs", 3000}, {"deviceIds", Json::array()}});
  ASSERT_EQ(size_of("island-0"), (PhysicalSize{1320, 120}));  // 120 physical, but 40 logical
  set(Json{{"width", 640}});
  EXPECT_EQ(size_of("island-0"), (PhysicalSize{1800, 120}));
}

TEST_F(Islands, APreviewShowsTallIslandsForFourSecondsAfterTheLastRequest) {
  EXPECT_EQ(call("island_previewing"), false);
  call("preview_island");
  EXPECT_EQ(call("island_previewing"), true);
  EXPECT_EQ(height_of("island-0"), 320u);
  EXPECT_EQ(emitted("island-preview"), std::vector<Json>{nullptr});
  EXPECT_EQ(count_ops("build island-0 island.html"), 1);

  // A second request 3 s later neither rebuilds nor re-announces; it extends the preview.
  advance_when_waiting(3s, 2);
  ASSERT_TRUE(fake->run_until([&] { return waiters() == 1; }));  // the refocus is done
  call("preview_island");
  EXPECT_EQ(emitted("island-preview").size(), 1u);
  EXPECT_EQ(count_ops("build island-0 island.html"), 1);
  // The first request's end is gone: only the second's waits.
  EXPECT_EQ(waiters(), 1);
  fake->advance(1s);  // when the first request's end was due
  fake->run_until([] { return false; }, 20ms);
  fake->run_pending();
  EXPECT_TRUE(window_open("island-0"));
  EXPECT_EQ(call("island_previewing"), true);

  fake->advance(3s);  // 4 s after the second request
  ASSERT_TRUE(fake->run_until([&] { return !window_open("island-0") && !window_open("island-1"); }));
  EXPECT_EQ(call("island_previewing"), false);
}

TEST_F(Islands, APreviewGivesTheVisiblePanelItsFocusBack) {
  auto panel = app->get_window("main");
  ASSERT_TRUE(panel);
  ASSERT_TRUE(panel->show());
  fake->clear_ops();
  call("preview_island");
  advance_when_waiting(79ms, 2);
  fake->run_until([] { return false; }, 20ms);
  EXPECT_EQ(count_ops("focus main"), 0);
  fake->advance(1ms);
  ASSERT_TRUE(fake->run_until([&] { return count_ops("focus main") == 1; }));

  // After the preview's end, a new preview with the panel hidden leaves it hidden.
  advance_when_waiting(3920ms);
  ASSERT_TRUE(fake->run_until([&] { return !window_open("island-0"); }));
  ASSERT_TRUE(panel->hide());
  fake->clear_ops();
  call("preview_island");
  advance_when_waiting(80ms, 2);
  fake->run_until([] { return false; }, 20ms);
  EXPECT_EQ(count_ops("focus main"), 0);
  EXPECT_FALSE(fake->window("main")->visible);
}

TEST_F(Islands, APreviewEndingAfterALockBeganClosesNothing) {
  call("preview_island");
  advance_when_waiting(1s, 2);
  ASSERT_TRUE(fake->run_until([&] { return waiters() == 1; }));  // the refocus is done
  call("start_lock", {{"armDelayMs", 10000}, {"deviceIds", Json::array()}});
  ASSERT_EQ(height_of("island-0"), 80u);  // compact for the arming
  advance_when_waiting(3s, 2);            // the preview's end comes; the ticker sleeps beside it
  ASSERT_TRUE(fake->run_until([&] { return !shell::island_previewing(*app); }));
  fake->run_pending();
  EXPECT_TRUE(window_open("island-0"));
  EXPECT_TRUE(window_open("island-1"));
  EXPECT_EQ(phase(), Phase::Arming);
}

TEST_F(Islands, NoPreviewWhileALockRuns) {
  call("start_lock", {{"armDelayMs", 3000}, {"deviceIds", Json::array()}});
  fake->clear_ops();
  call("preview_island");
  EXPECT_EQ(call("island_previewing"), false);
  EXPECT_TRUE(emitted("island-preview").empty());
  EXPECT_EQ(height_of("island-0"), 80u);
  EXPECT_EQ(count_ops("size island-0 880x320"), 0);
}

// Islands of every kind accept no focus: not when they appear, not when clicked, not when asked.
TEST_F(Islands, AcceptNoFocus) {
  const auto expect_unfocusable = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const char* label : {"island-0", "island-1"}) {
      fake->focus_changed(label, true);  // a click, as the window system would take it
      ASSERT_TRUE(app->get_window(label)->set_focus());
      fake->run_pending();
      const auto island = fake->window(label);
      ASSERT_TRUE(island) << label;
      EXPECT_FALSE(island->config.accepts_focus) << label;
      EXPECT_FALSE(island->focused) << label;
      EXPECT_TRUE(island->skip_taskbar) << label;
    }
  };
  auto panel = app->get_window("main");
  ASSERT_TRUE(panel->show());
  ASSERT_TRUE(panel->set_focus());
  call("preview_island");
  expect_unfocusable("previewed");
  EXPECT_TRUE(fake->window("main")->focused);
  ASSERT_TRUE(fake->run_until([&] {
    if (!window_open("island-0")) return true;
    clock->advance(1s);
    return false;
  }));

  call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}});
  expect_unfocusable("arming");
  ASSERT_TRUE(fake->run_until([&] {
    if (phase() == Phase::Locked) return true;
    clock->advance(200ms);
    return false;
  }));
  ASSERT_TRUE(fake->run_until([&] { return height_of("island-0") > 80u; }));
  expect_unfocusable("locked");
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle && height_of("island-0") == 80u; }));
  expect_unfocusable("just unlocked");
}

TEST_F(Islands, AnIslandThatCannotBeBuiltIsSkipped) {
  fake->fail_window_builds(std::string("no more windows"));
  call("preview_island");
  EXPECT_FALSE(window_open("island-0"));
  EXPECT_FALSE(window_open("island-1"));
  fake->fail_window_builds(std::nullopt);
  fake->fail_monitors(std::string("no screens"));
  set(Json{{"width", 500}});  // no islands: stored and sent all the same
  EXPECT_EQ(emitted("island-prefs").size(), 1u);
}

}  // namespace
}  // namespace lumarel_lib
