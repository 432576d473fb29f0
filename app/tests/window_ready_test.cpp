// The application's windows on the in-memory shell whose pages say when they are ready: each
// shows once its page has said so, not when its page has loaded; the panel, hidden, waits for its
// page's answer to each opening; a page that stays silent still gets its window shown, and a lock
// never waits for its islands.

#include "app_fixture.hpp"
#include "session.hpp"

namespace lumarel_lib::testing {
namespace {

webshell::fake::Options pages_that_say_ready() {
  webshell::fake::Options o;
  o.pages_say_ready = true;
  return o;
}

class WindowReady : public AppTest {
 protected:
  WindowReady() : AppTest(pages_that_say_ready()) {}
  bool tour_loaded_at_start() const override { return false; }

  bool on_screen(const std::string& label) const {
    auto w = fake->window(label);
    return w && w->visible;
  }
  // The page's word, echoing how many times it was told its window waits for it again.
  void says_ready(const std::string& label, std::uint64_t awaited) {
    auto answer = fake->invoke(label, "shell:window|ready", Json{{"awaited", awaited}});
    ASSERT_TRUE(fake->run_until([&] { return answer->done; }));
    ASSERT_TRUE(answer->ok) << answer->body;
  }
  std::size_t opens() const {
    std::size_t n = 0;
    for (const auto& e : fake->emits())
      if (e.event == "panel-open") ++n;
    return n;
  }
};

// A start after the tour was seen.
class WindowReadyAfterTheTour : public WindowReady {
 protected:
  void before_start() override { write_welcomed(); }
};

TEST_F(WindowReadyAfterTheTour, ThePanelOpensOnceItsPageHasAnsweredTheOpening) {
  fake->page_load("main", webshell::PageLoadEvent::Stage::Finished);
  fake->run_pending();
  EXPECT_FALSE(on_screen("main")) << "shown when its page had loaded";
  ASSERT_EQ(opens(), 1u);
  // Its start-up word, sent before the page learnt of the opening, answers nothing.
  says_ready("main", 0);
  EXPECT_FALSE(on_screen("main"));
  says_ready("main", 1);
  EXPECT_TRUE(on_screen("main"));
  EXPECT_TRUE(fake->window("main")->focused);

  // Closed, then opened again from the menu: hidden, it waits for its page again.
  shell::hide_panel(*app);
  fake->advance(1s);
  ASSERT_FALSE(on_screen("main"));
  shell::show_panel(*app);
  fake->run_pending();
  EXPECT_FALSE(on_screen("main"));
  ASSERT_EQ(opens(), 2u);
  says_ready("main", 2);
  EXPECT_TRUE(on_screen("main"));
  // Opened again while open: nothing to wait for.
  shell::show_panel(*app);
  fake->run_pending();
  EXPECT_TRUE(on_screen("main"));
  EXPECT_EQ(opens(), 3u);
}

TEST_F(WindowReady, TheTourShowsOnceItsPageHasSaidSo) {
  ASSERT_TRUE(fake->window("welcome"));
  fake->page_load("welcome", webshell::PageLoadEvent::Stage::Finished);
  fake->run_pending();
  EXPECT_FALSE(on_screen("welcome")) << "shown when its page had loaded";
  says_ready("welcome", 0);
  EXPECT_TRUE(on_screen("welcome"));
  EXPECT_TRUE(fake->window("welcome")->focused);
}

// Islands whose page never answers still show, 2 s after they were asked to; the lock is taken
// at the end of its arming either way.
TEST_F(WindowReadyAfterTheTour, ALocksIslandsShowWithoutTheirPageAndTheLockDoesNotWaitForThem) {
  {
    const auto state = app->state<AppState>();
    auto guard = state->lock();
    guard->prefs.cover_screen = false;
  }
  report_lockable();  // a tray lock is decided from a report of the system
  lock_from_tray(*app, 60);
  ASSERT_TRUE(fake->run_until([&] { return fake->window("island-0").has_value(); }));
  EXPECT_FALSE(on_screen("island-0"));
  EXPECT_EQ(phase(), Phase::Arming);
  fake->advance(webshell::kPageReadyWait);
  EXPECT_TRUE(on_screen("island-0")) << "a silent page kept its island off the screen";
  // The arming ends on its own time, whatever the islands' pages do.
  for (int i = 0; i < 10 && phase() == Phase::Arming; ++i) tick();
  ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Locked; }));
}

TEST_F(WindowReadyAfterTheTour, ACoversPageShowsItOnceItHasSaidSo) {
  call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}, {"coverScreen", true}});
  tick();
  ASSERT_TRUE(fake->run_until([&] { return fake->window("overlay-0").has_value(); }));
  fake->page_load("overlay-0", webshell::PageLoadEvent::Stage::Finished);
  fake->run_pending();
  EXPECT_FALSE(on_screen("overlay-0")) << "shown when its page had loaded";
  says_ready("overlay-0", 0);
  EXPECT_TRUE(on_screen("overlay-0"));
  EXPECT_TRUE(fake->window("overlay-0")->focused);
  // Its window is the colour of the page's surface until the page draws.
  EXPECT_EQ(fake->window("overlay-0")->config.background_color, (webshell::Rgba{247, 243, 237, 255}));
}

}  // namespace
}  // namespace lumarel_lib::testing
