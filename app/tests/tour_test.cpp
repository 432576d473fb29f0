// The first-run tour: its window, the flag file written when it closes, and the panel after it.

#include "shell/tour.hpp"
#include "app_fixture.hpp"
#include "shell/panel.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
// A first start: the tour is open from setup on, its page not loaded yet.
class Tour : public AppTest {
  bool tour_loaded_at_start() const override { return false; }
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The follow-up runs off the main thread: its window calls and event arrive through the queue,
// the event last.
bool panel_opened(const webshell::fake::FakeBackend& f) {
  const auto emits = f.emits();
  return f.window("main")->visible && !emits.empty() &&
         emits.back() == webshell::fake::Emit{"main", "panel-open", nullptr};
}

TEST_F(Tour, TheWindowIsBuiltAsSpecifiedAndHidden) {
  const auto tour = fake->window("welcome");
  ASSERT_TRUE(tour);
  const auto& c = tour->config;
  EXPECT_EQ(c.page, "welcome.html");
  EXPECT_EQ(c.title, "Welcome to Lumarel");
  EXPECT_EQ(c.inner_size, (webshell::LogicalSize{520, 680}));
  EXPECT_FALSE(c.resizable);
  EXPECT_FALSE(c.maximizable);
  EXPECT_TRUE(c.minimizable);
  EXPECT_TRUE(c.closable);
  EXPECT_TRUE(c.decorations);
  EXPECT_FALSE(c.visible);
  EXPECT_TRUE(c.center);
  EXPECT_FALSE(c.always_on_top);
  EXPECT_EQ(c.title_bar, webshell::WindowConfig::TitleBar::Transparent);
  EXPECT_TRUE(c.hidden_title);
  EXPECT_EQ(c.background_color, (webshell::Rgba{247, 243, 237, 255}));
  EXPECT_FALSE(tour->visible);
  // Every finished load shows and focuses it, a reload included.
  fake->page_load("welcome", webshell::PageLoadEvent::Stage::Finished);
  EXPECT_TRUE(fake->window("welcome")->visible);
  fake->clear_ops();
  fake->page_load("welcome", webshell::PageLoadEvent::Stage::Finished);
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"show welcome", "focus welcome"}));
}

// The two ways to close the tour.
const struct Closer {
  const char* name;
  void (*close)(AppTest&, webshell::fake::FakeBackend&);
} kClosers[] = {
    {"close button", [](AppTest&, webshell::fake::FakeBackend& f) { f.close_button("welcome"); }},
    {"finish_welcome",
     [](AppTest&, webshell::fake::FakeBackend& f) {
       auto answer = f.invoke("welcome", "finish_welcome");
       ASSERT_TRUE(f.run_until([&] { return answer->done; }));
       EXPECT_TRUE(answer->ok) << answer->body;
       EXPECT_EQ(answer->value(), nullptr);
     }},
};

TEST_F(Tour, ClosingWritesTheFlagAndOpensThePanel320msLater) {
  const auto flag = welcome_flag(*app).value();
  for (const auto& closer : kClosers) {
    SCOPED_TRACE(closer.name);
    std::filesystem::remove(flag);
    if (!window_open("welcome")) {
      ASSERT_TRUE(shell::show_welcome(*app));
    }
    fake->page_load("welcome", webshell::PageLoadEvent::Stage::Finished);
    ASSERT_FALSE(welcomed(*app));
    closer.close(*this, *fake);
    EXPECT_EQ(read_file(flag), "1");
    EXPECT_TRUE(welcomed(*app));
    ASSERT_TRUE(fake->run_until([&] { return !window_open("welcome"); }));
    EXPECT_FALSE(app->get_window("welcome"));
    EXPECT_FALSE(fake->window("main")->visible);
    advance_when_waiting(319ms);
    fake->run_until([] { return false; }, 20ms);
    EXPECT_FALSE(fake->window("main")->visible);
    fake->advance(1ms);
    // The follow-up is a delayed task: its show and its event arrive through the queue.
    ASSERT_TRUE(fake->run_until([&] { return panel_opened(*fake); }));
    call("hide_panel");
    finish_hide();
  }
}

TEST_F(Tour, OtherWindowEventsDoNothing) {
  fake->page_load("welcome", webshell::PageLoadEvent::Stage::Finished);
  fake->focus_changed("welcome", false);
  fake->focus_changed("welcome", true);
  fake->run_until([] { return false; }, 20ms);
  EXPECT_TRUE(window_open("welcome"));
  EXPECT_FALSE(welcomed(*app));
  EXPECT_EQ(waiters(), 0);
}

TEST_F(Tour, FinishWelcomeWithoutATourDoesNothing) {
  fake->close_button("welcome");
  ASSERT_TRUE(fake->run_until([&] { return !window_open("welcome"); }));
  advance_when_waiting(320ms);
  ASSERT_TRUE(fake->run_until([&] { return panel_opened(*fake); }));
  std::filesystem::remove(welcome_flag(*app).value());
  fake->clear_ops();
  EXPECT_EQ(call("finish_welcome"), nullptr);
  fake->run_until([] { return false; }, 20ms);
  EXPECT_FALSE(welcomed(*app));
  EXPECT_EQ(waiters(), 0);
  EXPECT_TRUE(fake->ops().empty()) << ::testing::PrintToString(fake->ops());
}

TEST_F(Tour, ShowingItAgainRaisesTheOpenWindowAndLeavesThePanel) {
  fake->page_load("welcome", webshell::PageLoadEvent::Stage::Finished);
  {
    std::lock_guard guard(fake->mutex);
    fake->windows.at("welcome").state.minimized = true;
  }
  shell::show_panel(*app);
  fake->clear_ops();
  ASSERT_TRUE(shell::show_welcome(*app));
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"show welcome", "unminimize welcome", "focus welcome"}));
  EXPECT_FALSE(fake->window("welcome")->minimized);
  EXPECT_TRUE(fake->window("main")->visible);
}

TEST_F(Tour, ANewTourHidesThePanelAndFollowsItsTheme) {
  fake->close_button("welcome");
  ASSERT_TRUE(fake->run_until([&] { return !window_open("welcome"); }));
  advance_when_waiting(320ms);
  ASSERT_TRUE(fake->run_until([&] { return panel_opened(*fake); }));
  std::filesystem::remove(welcome_flag(*app).value());

  fake->set_theme(webshell::Theme::Dark);
  ASSERT_TRUE(shell::show_welcome(*app));
  EXPECT_EQ(fake->emits().back(), (webshell::fake::Emit{"main", "panel-closing", nullptr}));
  finish_hide();
  EXPECT_FALSE(fake->window("main")->visible);
  ASSERT_TRUE(window_open("welcome"));
  EXPECT_EQ(fake->window("welcome")->config.background_color, (webshell::Rgba{21, 18, 15, 255}));
  // Closing the second tour writes the flag again.
  fake->close_button("welcome");
  EXPECT_EQ(read_file(welcome_flag(*app).value()), "1");
}

TEST_F(Tour, ABuildFailureIsReturned) {
  fake->close_button("welcome");
  ASSERT_TRUE(fake->run_until([&] { return !window_open("welcome"); }));
  fake->fail_window_builds("no display");
  auto made = shell::show_welcome(*app);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no display");
}

TEST_F(Tour, MarkingCreatesMissingFoldersAndFailsSilently) {
  const auto base = fake->user_data_dir().value();
  fake->set_data_dir(base / "a" / "b");
  ASSERT_FALSE(std::filesystem::exists(base / "a"));
  shell::mark_welcomed(*app);
  EXPECT_EQ(read_file(welcome_flag(*app).value()), "1");
  // A file where the folder should be: nothing is written and nothing fails.
  std::ofstream(base / "blocked") << "x";
  fake->set_data_dir(base / "blocked");
  shell::mark_welcomed(*app);
  EXPECT_FALSE(welcomed(*app));
  // No data directory at all: the tour counts as seen and marking does nothing.
  fake->set_data_dir({});
  EXPECT_FALSE(welcome_flag(*app));
  EXPECT_TRUE(welcomed(*app));
  shell::mark_welcomed(*app);
}

TEST_F(Tour, AnythingAtTheFlagPathCountsAsSeen) {
  const auto flag = welcome_flag(*app).value();
  std::filesystem::create_directories(flag.parent_path());
  const auto other = flag.parent_path() / "elsewhere";
  const struct {
    const char* name;
    std::function<void()> make;
    bool seen;
  } cases[] = {
      {"nothing", [] {}, false},
      {"empty file", [&] { std::ofstream{flag}; }, true},
      {"other content", [&] { std::ofstream{flag} << "no"; }, true},
      {"directory", [&] { std::filesystem::create_directory(flag); }, true},
      {"link to a file",
       [&] {
         std::ofstream{other};
         std::filesystem::create_symlink(other, flag);
       },
       true},
      {"dangling link", [&] { std::filesystem::create_symlink(flag.parent_path() / "gone", flag); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(flag);
    std::filesystem::remove_all(other);
    c.make();
    EXPECT_EQ(welcomed(*app), c.seen);
  }
}

}  // namespace
}  // namespace lumarel_lib
