// The tray icon: its menu, the lock, panel, tour and quit items, and clicks on the icon.

#include "shell/tray.hpp"
#include "app_fixture.hpp"
#include "lock_ready.hpp"
#include "shell/panel.hpp"
#include "shell/tray_images.hpp"
#include "system.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
using webshell::ButtonState;
using webshell::MouseButton;
using webshell::TrayIconEvent;
using Rect4 = std::array<double, 4>;

// Later starts: the panel, not the tour, is what the tray works with.
class Tray : public AppTest {
  void before_start() override { write_welcomed(); }

 protected:
  std::optional<Rect4> tray_rect() const {
    const auto place = shell::panel_place(*app);
    std::lock_guard guard(place->mutex);
    return place->tray_rect;
  }
  bool panel_visible() const { return fake->window("main")->visible; }
  void set_panel_scale(double scale) {
    std::lock_guard guard(fake->mutex);
    fake->windows.at("main").state.scale = scale;
  }

  // Picks the lock item and expects it refused at once: the reason in the lock state and the
  // panel open to show it, before and without any island, tray icon change or taken keyboard,
  // also once the arm delay would have passed.
  void expect_refused(const std::string& item, const std::string& error) {
    fake->clear_ops();
    const auto states = emitted("lock-state").size();
    const auto tray_changes = fake->tray_updates("main").size();
    fake->menu_item("main", item);
    fake->run_pending();
    EXPECT_EQ(phase(), Phase::Idle);
    const auto sent = emitted("lock-state");
    ASSERT_EQ(sent.size(), states + 1);
    EXPECT_EQ(sent.back()["phase"], "idle");
    EXPECT_EQ(sent.back()["armingMsLeft"], nullptr);
    EXPECT_EQ(sent.back()["error"], error);
    expect_panel_without_focus();
    for (const auto& op : fake->ops())
      EXPECT_TRUE(op.find("island") == std::string::npos && !op.starts_with("tray")) << op;
    fake->advance(4s);
    fake->run_pending();
    EXPECT_EQ(phase(), Phase::Idle);
    EXPECT_FALSE(window_open("island-0"));
    EXPECT_TRUE(world->taps().empty());
    EXPECT_EQ(fake->tray_updates("main").size(), tray_changes);
    const auto tray = fake->tray("main");
    ASSERT_TRUE(tray && tray->icon);
    EXPECT_EQ(*tray->icon, shell::tray_image(false));
    EXPECT_EQ(tray->tooltip, "Lumarel: keyboard unlocked");
    call("hide_panel");
    finish_hide();
  }
};

TrayIconEvent click(MouseButton button, ButtonState state,
                    webshell::Rect rect = {webshell::PhysicalPosition{}, webshell::PhysicalSize{}}) {
  TrayIconEvent e;
  e.kind = TrayIconEvent::Kind::Click;
  e.id = "main";
  e.button = button;
  e.state = state;
  e.rect = rect;
  return e;
}

TEST_F(Tray, IsBuiltAtStartWithItsMenuTooltipAndIdleTemplateImage) {
  const auto tray = fake->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Lumarel: keyboard unlocked");
  EXPECT_TRUE(tray->icon_as_template);
  ASSERT_TRUE(tray->icon);
  EXPECT_EQ(*tray->icon, shell::tray_image(false));
  EXPECT_NE(*tray->icon, shell::tray_image(true));
  EXPECT_FALSE(tray->show_menu_on_left_click);
  using webshell::MenuItem;
  const std::vector<MenuItem> expected = {
      MenuItem::item("lock-60", "Lock for 1 minute"),
      MenuItem::item("lock-120", "Lock for 2 minutes"),
      MenuItem::item("lock-300", "Lock for 5 minutes"),
      MenuItem::item("lock-forever", "Lock until I unlock"),
      MenuItem::separator_item(),
      MenuItem::item("open", "Open Lumarel\xE2\x80\xA6"),
      MenuItem::item("welcome", "Welcome tour\xE2\x80\xA6"),
      MenuItem::item("quit", "Quit Lumarel"),
  };
  ASSERT_TRUE(tray->menu);
  EXPECT_EQ(tray->menu->items, expected);
  for (const auto& item : tray->menu->items) EXPECT_TRUE(item.enabled) << item.id;
  // The panel is built before the tray.
  const auto ops = fake->ops();
  const auto panel = std::find(ops.begin(), ops.end(), "build main index.html");
  const auto icon = std::find(ops.begin(), ops.end(), "tray build main");
  ASSERT_NE(icon, ops.end());
  EXPECT_LT(panel, icon);
}

TEST_F(Tray, LockItemsStartALockWithTheStoredPreferences) {
  report_lockable();
  call("set_prefs", {{"deviceIds", {"hid:05ac:0342:00000001"}}, {"coverScreen", false}});
  const struct {
    const char* id;
    Json total_ms;
  } cases[] = {{"lock-60", 60000}, {"lock-120", 120000}, {"lock-300", 300000}, {"lock-forever", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fake->menu_item("main", c.id);
    ASSERT_EQ(phase(), Phase::Arming);
    EXPECT_EQ(last_state()["totalMs"], c.total_ms);
    EXPECT_EQ(last_state()["armingMsLeft"], 3000);
    {
      auto state = app->state<AppState>();
      auto guard = state->lock();
      EXPECT_EQ(guard->device_ids, std::vector<std::string>{"hid:05ac:0342:00000001"});
    }
    // A second lock item while the session runs starts nothing.
    const auto sent = emitted("lock-state").size();
    fake->menu_item("main", "lock-300");
    EXPECT_EQ(emitted("lock-state").size(), sent);
    EXPECT_EQ(last_state()["totalMs"], c.total_ms);
    call("unlock");
    ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));
  }
}

// Where the keyboard cannot be locked (here as in a Wayland session without the helper, whose
// words the system gives), the lock items are refused at once with the system's reason.
TEST_F(Tray, LockItemsWhereNoLockCanStartAreRefusedAtOnceWithTheReason) {
  const std::string words =
      "On Wayland the keyboard can only be locked by the keyboard helper. Install it from the panel.";
  world->set_trusted(false);
  world->set_refusal_text(platform::TapOptions::Default, words);
  ASSERT_EQ(call("refresh_system", {{"thorough", false}})["permissions"]["allGranted"], false);
  for (const char* item : {"lock-60", "lock-120", "lock-300", "lock-forever"}) {
    SCOPED_TRACE(item);
    expect_refused(item, "Couldn't lock the keyboard: " + words);
  }
  // Once the session can lock again, the items lock.
  world->set_trusted(true);
  world->set_listen_access(true);
  ASSERT_EQ(call("refresh_system", {{"thorough", false}})["permissions"]["allGranted"], true);
  fake->menu_item("main", "lock-60");
  EXPECT_EQ(phase(), Phase::Arming);
  EXPECT_EQ(last_state()["error"], nullptr);
}

// At start-up the tray comes before the system watcher's first read. A lock item picked before any
// report of the system exists waits for one and is decided by it: nothing counts down, changes the
// tray icon or shows meanwhile. The read it starts here waits on the test's clock, as it does
// while the helper is installed but does not answer yet.
struct FirstPick {
  const char* item;
  Json total_ms;
};
void PrintTo(const FirstPick& pick, std::ostream* out) { *out << pick.item; }
class TrayBeforeTheFirstReport : public Tray, public ::testing::WithParamInterface<FirstPick> {
 protected:
  void pick_while_the_read_waits() {
    root.install_job_file();
    fake->clear_ops();
    const auto emits = fake->emits().size();
    fake->menu_item("main", GetParam().item);
    ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; })) << "no read of the system began";
    fake->run_pending();
    EXPECT_EQ(phase(), Phase::Idle);
    EXPECT_EQ(fake->emits().size(), emits) << "neither a lock state nor a report before the read ends";
    EXPECT_TRUE(fake->ops().empty()) << fake->ops().front();
    EXPECT_FALSE(panel_visible());
    EXPECT_TRUE(world->taps().empty());
  }
  // The helper never answers: the read gives up on it after its pauses and reports.
  void finish_the_read(const std::function<bool()>& decided) {
    ASSERT_TRUE(fake->run_until([&] {
      if (decided()) return true;
      if (clock->waiting() > 0) clock->advance(200ms);
      return false;
    }));
  }
  // The report is sent before the lock state that it decided.
  void expect_report_first() {
    const auto emits = fake->emits();
    const auto report =
        std::find_if(emits.begin(), emits.end(), [](const auto& e) { return e.event == "system-changed"; });
    const auto state =
        std::find_if(emits.begin(), emits.end(), [](const auto& e) { return e.event == "lock-state"; });
    ASSERT_NE(report, emits.end());
    ASSERT_NE(state, emits.end());
    EXPECT_LT(report, state);
  }
};

TEST_P(TrayBeforeTheFirstReport, WhereNoLockCanStartTheItemIsRefusedAsSoonAsTheReportIsIn) {
  const std::string words =
      "On Wayland the keyboard can only be locked by the keyboard helper. Install it from the panel.";
  world->set_trusted(false);
  world->set_refusal_text(platform::TapOptions::Default, words);
  const auto tray_changes = fake->tray_updates("main").size();
  pick_while_the_read_waits();
  finish_the_read([&] { return !emitted("lock-state").empty(); });
  expect_report_first();
  EXPECT_EQ(phase(), Phase::Idle);
  const auto sent = emitted("lock-state");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.back()["phase"], "idle");
  EXPECT_EQ(sent.back()["armingMsLeft"], nullptr);
  EXPECT_EQ(sent.back()["error"], "Couldn't lock the keyboard: " + words);
  ASSERT_TRUE(fake->run_until([&] { return panel_visible(); }));
  expect_panel_without_focus();
  for (const auto& op : fake->ops())
    EXPECT_TRUE(op.find("island") == std::string::npos && !op.starts_with("tray")) << op;
  EXPECT_EQ(fake->tray_updates("main").size(), tray_changes);
  EXPECT_TRUE(world->taps().empty());
}

TEST_P(TrayBeforeTheFirstReport, WhereALockCanStartTheCountdownBeginsOnceTheReportIsIn) {
  world->set_listen_access(true);
  pick_while_the_read_waits();
  const auto picked = clock->now();
  finish_the_read([&] { return phase() == Phase::Arming; });
  expect_report_first();
  EXPECT_GT(clock->now(), picked) << "the read never waited for the helper";
  EXPECT_EQ(last_state()["armingMsLeft"], 3000) << "the whole countdown, from the report on";
  EXPECT_EQ(last_state()["totalMs"], GetParam().total_ms);
  EXPECT_EQ(last_state()["error"], nullptr);
  EXPECT_TRUE(window_open("island-0"));
}

INSTANTIATE_TEST_SUITE_P(EachLockItem, TrayBeforeTheFirstReport,
                         ::testing::Values(FirstPick{"lock-60", 60000}, FirstPick{"lock-120", 120000},
                                           FirstPick{"lock-300", 300000}, FirstPick{"lock-forever", nullptr}),
                         [](const auto& info) {
                           std::string name = info.param.item;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The rule is the panel's Lock button's, read from the last report the pages were sent (no time
// passes here, so the system watcher sends none of its own meanwhile).
TEST_F(Tray, TheLockRuleIsThePanelLockButtons) {
  const auto perms = [](std::string helper, std::string devices, bool all_granted,
                        std::optional<std::string> holder = std::nullopt) {
    PermissionsDto p;
    p.accessibility = devices;
    p.input_monitoring = "granted";
    p.input_devices = devices;
    p.helper = std::move(helper);
    p.secure_input_holder = std::move(holder);
    p.all_granted = all_granted;
    return p;
  };
  const KeyboardDto all{"all", "All keyboards", "all"};
  const KeyboardDto one{"hid:05ac:0342:1", "Keyboard One", "usb"};
  const KeyboardDto two{"hid:046d:c31c:2", "Keyboard Two", "usb"};
  const struct {
    const char* name;
    SystemDto sys;
    std::vector<std::string> chosen;
    std::optional<std::string> refusal;
  } cases[] = {
      {"helper needs approval",
       {perms("needs-approval", "denied", false), {all}},
       {},
       "The keyboard helper cannot read the keyboards."},
      {"helper out of date",
       {perms("outdated", "denied", false), {all}},
       {},
       "The keyboard helper is out of date. Update it from the panel."},
      {"only the helper could lock",
       {perms("missing", "denied", false), {all}},
       {},
       "Only the keyboard helper can lock the keyboard here. Install it from the panel."},
      {"another program holds the keyboard",
       {perms("missing", "granted", false, "KeePassXC"), {all}},
       {},
       "KeePassXC holds the keyboard."},
      {"setup unfinished",
       {perms("not-needed", "granted", false), {all}},
       {},
       "Finish the setup in the panel to lock."},
      {"no chosen keyboard is there",
       {perms("ready", "granted", true), {one, two}},
       {"hid:gone:1"},
       "Choose a keyboard to lock in the panel."},
      {"a chosen keyboard is there",
       {perms("ready", "granted", true), {one, two}},
       {"hid:gone:1", two.id},
       std::nullopt},
      {"the helper takes a keyboard the application could not",
       {perms("ready", "denied", true), {one}},
       {one.id},
       std::nullopt},
      {"every keyboard at once", {perms("missing", "granted", true), {all}}, {}, std::nullopt},
  };
  EXPECT_EQ(lock_refusal(*app, {}), std::nullopt) << "no report yet: the library decides";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_system(*app, c.sys);
    EXPECT_EQ(lock_refusal(*app, c.chosen), c.refusal);
  }
}

TEST_F(Tray, UnknownItemsDoNothing) {
  fake->clear_ops();
  const auto emits = fake->emits().size();
  for (const char* id : {"", "lock", "lock-61", "Open", "quit "}) fake->menu_item("main", id);
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(fake->emits().size(), emits);
  EXPECT_TRUE(fake->ops().empty());
  EXPECT_FALSE(fake->exit_code());
}

TEST_F(Tray, QuitExitsWithZeroAlsoDuringALock) {
  report_lockable();
  fake->menu_item("main", "lock-forever");
  ASSERT_EQ(phase(), Phase::Arming);
  fake->menu_item("main", "quit");
  EXPECT_EQ(fake->exit_code(), 0);
}

TEST_F(Tray, OpenShowsThePanelAnchoredToTheIcon) {
  fake->tray_event("main", click(MouseButton::Left, ButtonState::Up,
                                 {webshell::PhysicalPosition{100, 0}, webshell::PhysicalSize{40, 48}}));
  ASSERT_TRUE(panel_visible());
  ASSERT_TRUE(tray_rect());
  call("hide_panel");
  finish_hide();
  ASSERT_FALSE(panel_visible());
  fake->menu_item("main", "open");
  EXPECT_TRUE(panel_visible());
  EXPECT_TRUE(fake->window("main")->focused);
  EXPECT_EQ(fake->emits().back(), (webshell::fake::Emit{"main", "panel-open", nullptr}));
  EXPECT_FALSE(tray_rect());
}

TEST_F(Tray, OnlyALeftButtonReleaseTogglesThePanel) {
  const webshell::Rect rect{webshell::PhysicalPosition{1700, 0}, webshell::PhysicalSize{44, 48}};
  std::vector<TrayIconEvent> ignored = {click(MouseButton::Left, ButtonState::Down, rect),
                                        click(MouseButton::Right, ButtonState::Up, rect),
                                        click(MouseButton::Middle, ButtonState::Up, rect)};
  for (auto kind : {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Kind::Enter, TrayIconEvent::Kind::Move,
                    TrayIconEvent::Kind::Leave}) {
    auto e = click(MouseButton::Left, ButtonState::Up, rect);
    e.kind = kind;
    ignored.push_back(e);
  }
  for (const auto& e : ignored) fake->tray_event("main", e);
  EXPECT_FALSE(panel_visible());
  EXPECT_FALSE(tray_rect());

  fake->tray_event("main", click(MouseButton::Left, ButtonState::Up, rect));
  EXPECT_TRUE(panel_visible());
  EXPECT_EQ(tray_rect(), (Rect4{1700, 0, 44, 48}));
  EXPECT_EQ(fake->emits().back(), (webshell::fake::Emit{"main", "panel-open", nullptr}));
  // The same events with the panel open do not close it either; the release does.
  for (const auto& e : ignored) fake->tray_event("main", e);
  EXPECT_TRUE(panel_visible());
  fake->tray_event("main", click(MouseButton::Left, ButtonState::Up, rect));
  EXPECT_EQ(fake->emits().back(), (webshell::fake::Emit{"main", "panel-closing", nullptr}));
  finish_hide();
  EXPECT_FALSE(panel_visible());
}

TEST_F(Tray, LogicalIconRectanglesAreScaledByThePanelsFactor) {
  set_panel_scale(2.0);
  fake->tray_event("main", click(MouseButton::Left, ButtonState::Up,
                                 {webshell::LogicalPosition{10, 0}, webshell::LogicalSize{22, 24}}));
  EXPECT_EQ(tray_rect(), (Rect4{20, 0, 44, 48}));
  call("hide_panel");
  finish_hide();
  fake->tray_event("main", click(MouseButton::Left, ButtonState::Up,
                                 {webshell::PhysicalPosition{10, 0}, webshell::PhysicalSize{22, 24}}));
  EXPECT_EQ(tray_rect(), (Rect4{10, 0, 22, 24}));
}

TEST_F(Tray, WithoutAPanelWindowTheScaleIsOne) {
  set_panel_scale(2.0);
  ASSERT_TRUE(app->get_window("main")->close());
  ASSERT_TRUE(fake->run_until([&] { return !app->get_window("main"); }));
  fake->tray_event("main", click(MouseButton::Left, ButtonState::Up,
                                 {webshell::LogicalPosition{10.5, 0}, webshell::LogicalSize{22, 24}}));
  EXPECT_EQ(tray_rect(), (Rect4{10.5, 0, 22, 24}));
}

TEST(TrayRect, MixedPhysicalAndLogicalParts) {
  using webshell::LogicalPosition;
  using webshell::LogicalSize;
  using webshell::PhysicalPosition;
  using webshell::PhysicalSize;
  const struct {
    webshell::Rect rect;
    double scale;
    Rect4 expected;
  } cases[] = {
      {{PhysicalPosition{-30, 5}, PhysicalSize{44, 48}}, 2.0, {-30, 5, 44, 48}},
      {{LogicalPosition{-15, 2.5}, LogicalSize{22, 24}}, 2.0, {-30, 5, 44, 48}},
      {{LogicalPosition{10, 0}, PhysicalSize{44, 48}}, 1.5, {15, 0, 44, 48}},
      {{PhysicalPosition{10, 0}, LogicalSize{20, 24}}, 1.5, {10, 0, 30, 36}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::physical_rect(c.rect, c.scale), c.expected);
}

TEST_F(Tray, WelcomeOpensTheTourAndRaisesItWhenOpen) {
  fake->menu_item("main", "open");
  ASSERT_TRUE(panel_visible());
  fake->menu_item("main", "welcome");
  ASSERT_TRUE(window_open("welcome"));
  finish_hide();
  EXPECT_FALSE(panel_visible());
  fake->page_load("welcome", webshell::PageLoadEvent::Stage::Finished);
  ASSERT_TRUE(fake->window("welcome")->visible);
  {
    std::lock_guard guard(fake->mutex);
    fake->windows.at("welcome").state.minimized = true;
  }
  fake->menu_item("main", "open");
  ASSERT_TRUE(panel_visible());
  fake->clear_ops();
  fake->menu_item("main", "welcome");
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"show welcome", "unminimize welcome", "focus welcome"}));
  EXPECT_FALSE(fake->window("welcome")->minimized);
  EXPECT_TRUE(panel_visible());
}

TEST_F(Tray, AFailedTourBuildIsDropped) {
  fake->fail_window_builds("no display");
  fake->menu_item("main", "welcome");
  EXPECT_FALSE(window_open("welcome"));
  EXPECT_FALSE(fake->exit_code());
}

}  // namespace
}  // namespace lumarel_lib
