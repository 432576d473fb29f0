// A window that waits for its page, in the in-memory shell (the common code every backend runs):
// what is asked of it before its page says it is ready happens when it does, or once the wait's
// bound runs out on the shell's clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumarel/testing/webshell/interface.hpp"
#include "webshell/fake.hpp"

namespace webshell {
namespace {

using fake::FakeBackend;
using testing::test_context;

// Windows that wait for their page, in a fake whose pages say when they are ready (the test says
// it for them, as a page calls "shell:window|ready").
struct PageReady : ::testing::Test {
  std::shared_ptr<FakeBackend> fake = [] {
    fake::Options o;
    o.pages_say_ready = true;
    return std::make_shared<FakeBackend>(o);
  }();
  std::optional<App> app;
  void SetUp() override {
    auto built = Builder(fake).build(test_context());
    ASSERT_TRUE(built);
    app = *built;
    fake->start(*app);
  }
  void TearDown() override { fake->finish(*app); }

  Window build(const std::string& label, bool visible, bool accepts_focus = true) {
    auto w = WebviewWindowBuilder(*app, label, "index.html")
                 .visible(visible)
                 .accepts_focus(accepts_focus)
                 .waits_for_page(true)
                 .build();
    EXPECT_TRUE(w);
    return *w;
  }
  bool on_screen(const std::string& label) {
    return fake->window(label).value_or(fake::WindowState{}).visible;
  }
  bool focused(const std::string& label) { return fake->window(label).value_or(fake::WindowState{}).focused; }
  // The page's word, echoing how many times it was told its window waits for it again.
  void page_says_ready(const std::string& label, std::uint64_t awaited = 0) {
    auto answer = fake->invoke(label, "shell:window|ready", Json{{"awaited", awaited}});
    fake->run_pending();
    ASSERT_TRUE(answer->done && answer->ok) << answer->body;
  }
};

TEST_F(PageReady, WhatIsAskedBeforeThePageIsReadyHappensWhenItIs) {
  struct Case {
    const char* name;
    bool built_visible, accepts_focus;
    std::function<void(const Window&)> ask;
    bool focused;
  };
  const std::vector<Case> cases = {
      {"shown", false, true, [](const Window& w) { (void)w.show(); }, false},
      {"built visible", true, true, [](const Window&) {}, true},
      {"shown and focused", false, true,
       [](const Window& w) {
         (void)w.show();
         (void)w.set_focus();
       },
       true},
      {"focused alone", false, true, [](const Window& w) { (void)w.set_focus(); }, true},
      {"raised, taking no focus", false, false, [](const Window& w) { (void)w.set_focus(); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = "island-" + std::to_string(n++);
    auto w = build(label, c.built_visible, c.accepts_focus);
    c.ask(w);
    fake->run_pending();
    EXPECT_FALSE(on_screen(label)) << "on screen before its page is ready";
    // Asked to show, it counts as shown meanwhile.
    EXPECT_TRUE(w.is_visible().value());
    EXPECT_TRUE(w.shown());
    page_says_ready(label);
    EXPECT_TRUE(on_screen(label));
    EXPECT_EQ(focused(label), c.focused);
  }
}

TEST_F(PageReady, AReadyPageAndAWindowThatDoesNotWaitShowAtOnce) {
  auto w = build("main", false);
  page_says_ready("main");
  EXPECT_FALSE(on_screen("main")) << "the page's word alone shows nothing";
  ASSERT_TRUE(w.show());
  EXPECT_TRUE(on_screen("main"));
  auto plain = WebviewWindowBuilder(*app, "welcome", "welcome.html").visible(false).build();
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->show());
  EXPECT_TRUE(on_screen("welcome"));
}

TEST_F(PageReady, AHideBeforeThePageIsReadyCancelsTheShow) {
  auto w = build("main", false);
  ASSERT_TRUE(w.show());
  ASSERT_TRUE(w.set_focus());
  ASSERT_TRUE(w.hide());
  EXPECT_FALSE(w.is_visible().value());
  page_says_ready("main");
  EXPECT_FALSE(on_screen("main"));
  EXPECT_EQ(fake->timers_waiting(), 0u) << "the bound still waits after the page's word";
}

TEST_F(PageReady, APageThatNeverSaysSoIsShownOnceTheWaitRunsOut) {
  auto w = build("island-0", false, false);
  ASSERT_TRUE(w.show());
  fake->advance(kPageReadyWait - std::chrono::milliseconds(1));
  EXPECT_FALSE(on_screen("island-0"));
  fake->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(on_screen("island-0"));
  // A late word changes nothing; the next show goes ahead at once.
  fake->clear_ops();
  page_says_ready("island-0");
  ASSERT_TRUE(w.hide());
  ASSERT_TRUE(w.show());
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"hide island-0", "show island-0"}));
}

TEST_F(PageReady, TheWaitRunsFromTheFirstShowAndEndsWithThePagesWord) {
  auto w = build("main", false);
  fake->advance(kPageReadyWait * 2);  // built long ago, never asked to show
  ASSERT_TRUE(w.show());
  fake->advance(kPageReadyWait / 2);
  ASSERT_TRUE(w.show());  // a second ask does not start the wait again
  EXPECT_FALSE(on_screen("main"));
  fake->advance(kPageReadyWait / 2);
  EXPECT_TRUE(on_screen("main"));

  auto other = build("welcome", false);
  ASSERT_TRUE(other.show());
  page_says_ready("welcome");
  ASSERT_TRUE(other.hide());
  fake->advance(kPageReadyWait);
  EXPECT_FALSE(on_screen("welcome")) << "the wait of a ready page still ran";
}

TEST_F(PageReady, AHiddenWindowCanWaitForItsPageAgain) {
  auto w = build("main", false);
  page_says_ready("main");
  fake->clear_ops();
  ASSERT_TRUE(w.await_page());
  ASSERT_TRUE(w.show());
  // The page is told before anything else reaches it.
  EXPECT_EQ(fake->ops(), std::vector<std::string>{"eval main"});
  // A word sent before the page knew answers nothing; the one after it does.
  page_says_ready("main", 0);
  EXPECT_FALSE(on_screen("main"));
  page_says_ready("main", 1);
  EXPECT_TRUE(on_screen("main"));
  // On screen it shows what its page draws: nothing to wait for.
  ASSERT_TRUE(w.await_page());
  ASSERT_TRUE(w.hide());
  ASSERT_TRUE(w.show());
  EXPECT_TRUE(on_screen("main"));
  // Hidden, the next wait needs the next word.
  ASSERT_TRUE(w.hide());
  ASSERT_TRUE(w.await_page());
  ASSERT_TRUE(w.show());
  page_says_ready("main", 1);
  EXPECT_FALSE(on_screen("main"));
  page_says_ready("main", 2);
  EXPECT_TRUE(on_screen("main"));
}

}  // namespace
}  // namespace webshell
