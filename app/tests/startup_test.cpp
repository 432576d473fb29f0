// Start-up on the in-memory shell: the hidden panel, the launch facts, the first page load.

#include "app_fixture.hpp"
#include "shell/panel.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
// A first start, before the tour's page has loaded, on a desktop in the dark theme.
class FirstStart : public AppTest {
  bool tour_loaded_at_start() const override { return false; }
  void before_start() override { fake->set_theme(webshell::Theme::Dark); }
};

// A start after the tour was once seen.
class Startup : public AppTest {
  void before_start() override { write_welcomed(); }
};

TEST_F(FirstStart, TheTourOpensOnceLoadedAndThePanelStaysHidden) {
  auto info = fake->invoke("welcome", "launch_info");
  ASSERT_TRUE(fake->run_until([&] { return info->done; }));
  EXPECT_EQ(info->value(), (Json{{"firstRun", true}, {"atLogin", false}}));
  EXPECT_FALSE(shell::shows_panel_on_load(*app));
  const auto tour = fake->window("welcome");
  ASSERT_TRUE(tour);
  EXPECT_FALSE(tour->visible);
  EXPECT_EQ(tour->config.page, "welcome.html");
  // The hidden panel is made first, as at every start, before the tour's page has loaded: the
  // tour takes the panel's dark colour, and the tray opens the panel at once.
  ASSERT_TRUE(window_open("main"));
  EXPECT_FALSE(fake->window("main")->visible);
  EXPECT_EQ(tour->config.background_color, (webshell::Rgba{21, 18, 15, 255}));
  EXPECT_TRUE(fake->tray("main"));
  fake->page_load("main", webshell::PageLoadEvent::Stage::Finished);
  EXPECT_FALSE(fake->window("main")->visible) << "a first start does not open the panel on its own";
  webshell::TrayIconEvent click;
  click.kind = webshell::TrayIconEvent::Kind::Click;
  click.id = "main";
  click.button = webshell::MouseButton::Left;
  click.state = webshell::ButtonState::Up;
  fake->tray_event("main", click);
  ASSERT_TRUE(fake->run_until([&] { return fake->window("main")->visible; }))
      << "a tray click opens the panel while the tour still loads";
  call("hide_panel");
  finish_hide();
  // The tour's page was not held up: it shows at its own first finished load.
  fake->page_load("welcome", webshell::PageLoadEvent::Stage::Started);
  EXPECT_FALSE(fake->window("welcome")->visible);
  fake->clear_ops();
  fake->page_load("welcome", webshell::PageLoadEvent::Stage::Finished);
  EXPECT_TRUE(fake->window("welcome")->visible);
  EXPECT_TRUE(fake->window("welcome")->focused);
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"show welcome", "focus welcome"}));
  EXPECT_FALSE(fake->window("main")->visible);
  // Reopening the application brings the tour back, the panel stays hidden.
  call("hide_panel");
  fake->clear_ops();
  fake->reopen();
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"show welcome", "unminimize welcome", "focus welcome"}));
  EXPECT_FALSE(fake->window("main")->visible);
}

TEST_F(Startup, ThePanelIsMadeHiddenAndOpensAtItsFirstFinishedLoadOnly) {
  const auto main = fake->window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->config.page, "index.html");
  EXPECT_EQ(
      main->config.init_scripts,
      std::vector<std::string>{
          "window.__LM_SHELL = 'panel'; window.__LM_MATERIAL = 'native'; window.__LM_PLATFORM = 'linux';"});
  EXPECT_TRUE(fake->accessory());
  EXPECT_EQ(call("launch_info"), (Json{{"firstRun", false}, {"atLogin", false}}));
  EXPECT_FALSE(window_open("welcome"));

  fake->page_load("main", webshell::PageLoadEvent::Stage::Started);
  EXPECT_FALSE(fake->window("main")->visible);
  fake->page_load("main", webshell::PageLoadEvent::Stage::Finished);
  EXPECT_TRUE(fake->window("main")->visible);
  EXPECT_EQ(fake->emits().back(), (webshell::fake::Emit{"main", "panel-open", nullptr}));

  // Hidden again, a reload does not reopen it; reopening the application does.
  EXPECT_EQ(call("hide_panel"), nullptr);
  finish_hide();
  EXPECT_FALSE(fake->window("main")->visible);
  fake->page_load("main", webshell::PageLoadEvent::Stage::Finished);
  EXPECT_FALSE(fake->window("main")->visible);
  fake->reopen();
  EXPECT_TRUE(fake->window("main")->visible);
}

// The panel's page finishes loading while a lock started from the tray is in `phase`: the panel
// stays closed then and after the lock.
class PageLoadDuringALock : public Startup {
 protected:
  void check(std::uint64_t arm_delay_ms, Phase during) {
    ASSERT_TRUE(shell::shows_panel_on_load(*app));  // start-up wants the panel open at the first load
    call("start_lock", {{"armDelayMs", arm_delay_ms}, {"deviceIds", Json::array()}});
    if (during == Phase::Locked) tick();
    ASSERT_EQ(phase(), during);
    fake->page_load("main", webshell::PageLoadEvent::Stage::Finished);
    fake->run_until([] { return false; }, 5ms);
    EXPECT_FALSE(fake->window("main")->visible);
    call("unlock");
    ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle; }));
    EXPECT_FALSE(fake->window("main")->visible);
  }
};

TEST_F(PageLoadDuringALock, ArmingKeepsThePanelClosed) { check(60'000, Phase::Arming); }
TEST_F(PageLoadDuringALock, LockedKeepsThePanelClosed) { check(0, Phase::Locked); }

TEST(StartupAtLogin, NothingOpensAndTheSavedSwitchIsRead) {
  keylock::testing::HelperRoot root;
  auto fake = std::make_shared<webshell::fake::FakeBackend>();
  // The detection switch saved by an earlier run.
  auto probe = configure(fake, StartOptions{true, false}).build(app_context());
  ASSERT_TRUE(probe);
  const auto data_dir = probe->app_data_dir().value();
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "detect-cleaning") << "on";
  std::ofstream(data_dir / "welcomed-v1") << "1";
  fake->start(*probe);
  EXPECT_EQ(fake->invoke("main", "launch_info")->value(), (Json{{"firstRun", false}, {"atLogin", true}}));
  EXPECT_FALSE(shell::shows_panel_on_load(*probe));
  fake->page_load("main", webshell::PageLoadEvent::Stage::Finished);
  EXPECT_FALSE(fake->window("main")->visible);
  EXPECT_FALSE(fake->window("welcome"));
  EXPECT_TRUE(fake->tray("main"));
  auto state = probe->state<AppState>();
  {
    auto guard = state->lock();
    EXPECT_TRUE(guard->auto_detect);
  }
  fake->finish(*probe);
}

TEST(StartupAtLogin, AFirstStartOpensNoTourEither) {
  keylock::testing::HelperRoot root;
  auto fake = std::make_shared<webshell::fake::FakeBackend>();
  auto app = configure(fake, StartOptions{true, false}).build(app_context());
  ASSERT_TRUE(app);
  fake->start(*app);
  EXPECT_EQ(fake->invoke("main", "launch_info")->value(), (Json{{"firstRun", true}, {"atLogin", true}}));
  EXPECT_FALSE(fake->window("welcome"));
  fake->page_load("main", webshell::PageLoadEvent::Stage::Finished);
  EXPECT_FALSE(fake->window("main")->visible);
  // The tour stays due for a later start.
  EXPECT_FALSE(welcomed(*app));
  fake->finish(*app);
}

}  // namespace
}  // namespace lumarel_lib
