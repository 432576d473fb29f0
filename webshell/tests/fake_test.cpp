// The in-memory backend: the shared interface tests, and the recording, routing and scripting
// that the application's tests rely on.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "lumarel/testing/webshell/interface.hpp"
#include "webshell/fake.hpp"

namespace webshell {
namespace {

using fake::FakeBackend;
using testing::test_context;

// Each test gets a fresh backend, so no windows, recordings or queued work carry over between
// tests.
std::shared_ptr<FakeBackend> make() { return std::make_shared<FakeBackend>(); }

TEST(FakeInterface, WindowOperations) { testing::window_operations(make()); }
TEST(FakeInterface, FifoFromManyThreads) { testing::fifo_from_many_threads(make()); }
TEST(FakeInterface, AsyncRuntime) { testing::async_runtime(make()); }
TEST(FakeInterface, SetupFailureExits) { testing::setup_failure_exits(make()); }
TEST(FakeInterface, DelayedTasks) {
  auto fake = make();
  // Delays elapse by advancing the fake's clock by the asked-for duration, so delayed tasks run
  // without real waiting.
  testing::delayed_tasks(fake, [fake](std::chrono::nanoseconds d) { fake->clock()->advance(d); });
}

// A worker waiting for the main thread's answer when the loop ends learns that the application
// has ended, so the end can join it instead of waiting for ever.
TEST(Fake, AWorkerWaitingForTheMainThreadIsReleasedWhenTheLoopEnds) {
  auto fake = make();
  // One async thread, so the spawned task runs off the main thread and its monitor question has to
  // be queued there.
  auto app = Builder(fake).async_threads(1).build(test_context());
  ASSERT_TRUE(app);
  std::promise<Result<std::vector<Monitor>>> answer;
  int code = app->run([&](const App& a, const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    // The task captures the app by value and asks for monitors, a question answered on the main
    // thread.
    a.async_runtime().spawn([&answer, a] { answer.set_value(a.available_monitors()); });
    // The question waits in the queue behind this task; the loop ends before it is reached.
    ASSERT_TRUE(lumarel::testing::eventually([&] { return fake->queued() == 1; }));
    a.exit(3);
  });
  EXPECT_EQ(code, 3);
  auto got = answer.get_future();
  // The answer is ready at once: ending the loop released the worker with an error instead of
  // leaving it blocked.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto monitors = got.get();
  ASSERT_FALSE(monitors);
  EXPECT_NE(monitors.error().find("ended"), std::string::npos) << monitors.error();
}

// An app driven by hand on the test thread.
struct Driven {
  // Each `Driven` owns its own backend; the builder function receives it so tests can add handlers
  // before building.
  std::shared_ptr<FakeBackend> fake = make();
  std::optional<App> app;
  explicit Driven(std::function<Builder(std::shared_ptr<FakeBackend>)> f,
                  std::function<void(const App&, const RunEvent&)> on_event = {}) {
    auto built = f(fake).build(test_context());
    EXPECT_TRUE(built);
    app = *built;
    // The fake is started but no loop runs: the test thread itself runs queued main-thread work
    // with `run_pending`.
    fake->start(*app, std::move(on_event));
  }
  // Ends the app when the test's `Driven` goes out of scope, so every test finishes the app it
  // started.
  ~Driven() { fake->finish(*app); }
};

TEST(Fake, RecordsWindowBuildsAndOperationsInOrder) {
  Driven d([](auto f) { return Builder(f); });
  auto w = WebviewWindowBuilder(*d.app, "main", "index.html")
               .inner_size(380, 560)
               .visible(false)
               .decorations(false)
               .transparent(true)
               .initialization_script("window.__LM_SHELL = 'panel';")
               .build();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->set_position(LogicalPosition{10, 20}));
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->set_focus());
  d.app->set_activation_policy(ActivationPolicy::Accessory);
  // Switching to the accessory policy also records a skip-taskbar change for each window already
  // built, here only main.
  EXPECT_EQ(d.fake->ops(),
            (std::vector<std::string>{"build main index.html", "position main 10,20", "show main",
                                      "focus main", "accessory on", "skip-taskbar main"}));
  auto state = d.fake->window("main");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->skip_taskbar);
  // The builder's inner size 380 by 560 is kept as the window's physical size.
  EXPECT_EQ(state->size, (PhysicalSize{380, 560}));
  EXPECT_EQ(state->config.init_scripts, std::vector<std::string>{"window.__LM_SHELL = 'panel';"});
  EXPECT_FALSE(state->config.decorations);
}

TEST(Fake, ShownIsReadWithoutTheMainThreadAndFollowsWhatRanThere) {
  Driven d([](auto f) { return Builder(f); });
  auto w = WebviewWindowBuilder(*d.app, "main", "index.html").visible(false).build();
  ASSERT_TRUE(w);
  // Runs `f` on a new thread and joins it, so the calls inside come from a thread other than the
  // test's.
  auto from_another_thread = [&](std::function<void()> f) { std::thread(std::move(f)).join(); };
  // Nobody runs the main thread's queue here: a question that waited for it would never return.
  for (bool visible : {true, false, true}) {
    SCOPED_TRACE(visible ? "shown" : "hidden");
    bool before = !visible, after = !visible;
    from_another_thread([&] {
      ASSERT_TRUE(visible ? w->show() : w->hide());
      // `show` and `hide` only post their change; `shown` read straight after still gives the old
      // state.
      before = w->shown();  // posted, not run yet
    });
    EXPECT_EQ(before, !visible);
    // Running the posted change is what makes `shown` follow it.
    d.fake->run_pending();
    from_another_thread([&] { after = w->shown(); });
    EXPECT_EQ(after, visible);
  }
  // Built visible, it is shown from the start.
  auto tour = WebviewWindowBuilder(*d.app, "welcome", "welcome.html").build();
  ASSERT_TRUE(tour);
  // Without `visible(false)` the window is shown as soon as it is built, with nothing pending.
  EXPECT_TRUE(tour->shown());
  d.fake->close_button("welcome");
  // The close button closes and destroys the window once queued work runs, so it reports not
  // shown.
  d.fake->run_pending();
  EXPECT_FALSE(tour->shown());
}

TEST(Fake, ScriptedMonitorsThemeAndDataDir) {
  Driven d([](auto f) { return Builder(f); });
  // The second argument picks the primary by index: monitor 1, named b.
  d.fake->set_monitors({Monitor{"a", {0, 0}, {2880, 1800}, {{0, 50}, {2880, 1750}}, 2.0},
                        Monitor{"b", {2880, 0}, {1920, 1080}, {{2880, 0}, {1920, 1080}}, 1.0}},
                       1);
  d.fake->set_theme(Theme::Dark);
  // Before a data directory is scripted, the app's data directory sits inside an existing private
  // directory.
  auto own = d.app->app_data_dir().value().parent_path();
  EXPECT_TRUE(std::filesystem::is_directory(own));  // a private directory by default
  d.fake->set_data_dir("/home/u/.local/share");
  EXPECT_EQ(d.app->available_monitors()->size(), 2u);
  EXPECT_EQ(d.app->primary_monitor().value()->name, "b");
  // The point (3000, 10) lies past b's left edge at x 2880; a point on no monitor gives an empty
  // answer, not an error.
  EXPECT_EQ(d.app->monitor_from_point(3000, 10).value()->name, "b");
  EXPECT_EQ(d.app->monitor_from_point(100, 100).value()->name, "a");
  EXPECT_FALSE(d.app->monitor_from_point(-5, 10).value());
  // The app's data directory is the scripted base plus the identifier the test context gives.
  EXPECT_EQ(d.app->app_data_dir().value(), "/home/u/.local/share/app.lumarel.test");
  auto w = WebviewWindowBuilder(*d.app, "welcome", "welcome.html").build();
  EXPECT_EQ(w->theme().value(), Theme::Dark);
  // From here monitor queries fail, and later window builds fail with the scripted message.
  d.fake->fail_monitors("no display");
  EXPECT_FALSE(d.app->available_monitors());
  d.fake->fail_window_builds("out of windows");
  auto failed = WebviewWindowBuilder(*d.app, "island-0", "island.html").build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "out of windows");
}

// Commands: application commands through the handler, the shell's own through the permission
// check, every call answered exactly once with a string error.
struct Routing : ::testing::Test {
  // Shared by pointer so the handler, copied into the builder, and the test see the same parked
  // resolver.
  std::shared_ptr<std::optional<Resolver>> parked = std::make_shared<std::optional<Resolver>>();
  // The handler answers by command name; returning false means unhandled, which the shell reports
  // as not found.
  Driven d{[this](auto f) {
    auto parked = this->parked;
    return Builder(f).invoke_handler([parked](const App& app, Invoke& call) {
      if (call.command == "echo") {
        call.resolver.resolve(call.args);
      } else if (call.command == "fail") {
        call.resolver.reject("it went wrong");
      } else if (call.command == "twice") {
        // Only the first answer counts: the call resolves with 1, and the second resolve and the
        // reject are dropped.
        call.resolver.resolve(1);
        call.resolver.resolve(2);
        call.resolver.reject("three");
      } else if (call.command == "forget") {
        // Handled, but never answered.
      } else if (call.command == "later") {
        *parked = call.resolver;
      } else if (call.command == "async") {
        // The resolver and label are copied into the task, since `call` is only valid while the
        // handler runs.
        app.async_runtime().spawn([r = call.resolver, label = call.window.label()] { r.resolve(label); });
      } else {
        return false;
      }
      return true;
    });
  }};
  // The labels differ for the permission checks: main and island-12 may use shell commands, island
  // and main2 may not.
  void SetUp() override {
    for (auto label : {"main", "island-12", "island", "main2"})
      ASSERT_TRUE(WebviewWindowBuilder(*d.app, label, "index.html").visible(false).build());
  }
};

TEST_F(Routing, AnswersEachCallOnceAsJsonOrString) {
  struct Case {
    const char* command;
    bool ok;
    const char* body;
  } cases[] = {
      {"echo", true, R"({"a":[1,2]})"},
      {"fail", false, "it went wrong"},
      {"twice", true, "1"},
      {"forget", false, "command forget was not answered"},
      {"nope", false, "command nope not found"},
      {"Echo", false, "command Echo not found"},
      {"shell:app|version", true, "\"1.1.0\""},
      {"shell:window|set_title", false, "command shell:window|set_title not found"},
  };
  for (auto& c : cases) {
    // Every command gets the same arguments from main, so echo's answer is exactly these
    // arguments.
    auto a = d.fake->invoke("main", c.command, Json::parse(R"({"a":[1,2]})"));
    d.fake->run_pending();
    // One run of the queue answers every call, even `forget`, which is reported as not answered
    // once its handler returns.
    ASSERT_TRUE(a->done) << c.command;
    EXPECT_EQ(a->ok, c.ok) << c.command;
    EXPECT_EQ(a->body, c.body) << c.command;
  }
}

TEST_F(Routing, AnswersFromAnotherThreadArriveOnTheMainThread) {
  auto a = d.fake->invoke("island-12", "async");
  // Runs the main-thread queue until the answer posted by the async thread arrives.
  EXPECT_TRUE(d.fake->run_until([&] { return a->done; }));
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value(), "island-12");

  auto b = d.fake->invoke("main", "later");
  d.fake->run_pending();
  EXPECT_FALSE(b->done);
  // A rejection from another thread is only posted; the call stays open until the main thread runs
  // its queue.
  std::thread([r = **parked] { r.reject("from a thread"); }).join();
  EXPECT_FALSE(b->done);  // not until the main thread runs its queue
  d.fake->run_pending();
  EXPECT_TRUE(b->done);
  EXPECT_EQ(b->body, "from a thread");
  // Drops the parked resolver before the fixture ends.
  parked->reset();
}

TEST_F(Routing, ShellCommandsFollowTheWindowLabelAndOrigin) {
  struct Case {
    const char* label;
    std::string url;
    bool allowed;
  } cases[] = {
      {"main", "lumarel://localhost/index.html", true},
      {"island-12", "lumarel://localhost/island.html", true},
      {"island", "lumarel://localhost/index.html", false},
      {"main2", "lumarel://localhost/index.html", false},
      {"main", "https://example.com/", false},
      {"main", "lumarel://localhost.evil.com/", false},
  };
  for (auto& c : cases) {
    // The last argument is the page's address; a look-alike host such as localhost.evil.com is
    // refused like any other origin.
    auto a = d.fake->invoke(c.label, "shell:event|listen", Json{{"event", "lock-state"}}, c.url);
    d.fake->run_pending();
    ASSERT_TRUE(a->done);
    EXPECT_EQ(a->ok, c.allowed) << c.label << " " << c.url << ": " << a->body;
    if (!c.allowed) {
      // A refusal names the refused command.
      EXPECT_NE(a->body.find("shell:event|listen"), std::string::npos) << a->body;
    }
  }
  // Application commands need no permission but do need an own-origin page.
  auto own = d.fake->invoke("main2", "echo", Json::object());
  // main has the shell permission, but a foreign page in it still cannot call application
  // commands.
  auto foreign = d.fake->invoke("main", "echo", Json::object(), std::string("https://example.com/"));
  d.fake->run_pending();
  EXPECT_TRUE(own->ok);
  EXPECT_FALSE(foreign->ok);
}

TEST_F(Routing, EventsReachOnlyTheirTargetsAndListeners) {
  for (auto label : {"main", "island-12"}) {
    auto a = d.fake->invoke(label, "shell:event|listen", Json{{"event", "panel-open"}});
    d.fake->run_pending();
    ASSERT_TRUE(a->ok);
  }
  auto listen = d.fake->invoke("main", "shell:event|listen", Json{{"event", "lock-state"}});
  d.fake->run_pending();
  // `emit_to` reaches only main even though island-12 also listens for panel-open.
  ASSERT_TRUE(d.app->emit_to("main", "panel-open", nullptr));
  ASSERT_TRUE(d.app->emit("lock-state", Json{{"phase", "idle"}}));
  // From another thread the emit is posted, and delivered in order.
  std::thread([app = *d.app] { (void)app.emit("panel-open", 5); }).join();
  d.fake->run_pending();
  using fake::Delivery;
  EXPECT_EQ(d.fake->deliveries(), (std::vector<Delivery>{{"main", "panel-open", nullptr},
                                                         {"main", "lock-state", Json{{"phase", "idle"}}},
                                                         {"island-12", "panel-open", 5},
                                                         {"main", "panel-open", 5}}));
  // Three emits are recorded, one per call, though they made four deliveries; only the first has a
  // target.
  EXPECT_EQ(d.fake->emits().size(), 3u);
  EXPECT_EQ(d.fake->emits()[0].target, std::optional<std::string>("main"));
  EXPECT_EQ(d.fake->emits()[1].target, std::nullopt);

  auto unlisten =
      d.fake->invoke("main", "shell:event|unlisten", Json{{"event", "lock-state"}, {"id", listen->value()}});
  d.fake->run_pending();
  ASSERT_TRUE(unlisten->ok) << unlisten->body;
  ASSERT_TRUE(d.app->emit("lock-state", 1));
  d.fake->run_pending();
  // Still four deliveries: after unlistening, the lock-state emit reaches nobody.
  EXPECT_EQ(d.fake->deliveries().size(), 4u);
}

TEST(Fake, TrayRecordsChangesAndRoutesEvents) {
  std::vector<std::string> seen;
  Driven d([&](auto f) {
    // The tray is built during setup; a setup error is passed on as the build's failure.
    return Builder(f).setup([&](const App& app) -> Result<void> {
      auto tray =
          TrayIconBuilder("main")
              .tooltip("Lumarel: keyboard unlocked")
              .icon_as_template(true)
              .menu(Menu{{MenuItem::item("lock-60", "Lock for 1 minute"), MenuItem::separator_item(),
                          MenuItem::item("quit", "Quit Lumarel")}})
              .show_menu_on_left_click(false)
              .on_menu_event([&](const App& a, const MenuEvent& e) {
                seen.push_back("menu " + e.id);
                if (e.id == "quit") a.exit(0);
              })
              .on_tray_icon_event([&](const TrayIcon& t, const TrayIconEvent& e) {
                // The fake delivers physical positions, so reading that alternative directly holds
                // here.
                auto p = std::get<PhysicalPosition>(e.position);
                seen.push_back("icon " + t.id() + " " + std::to_string(p.x) + "," + std::to_string(p.y));
              })
              .build(app);
      if (!tray) return unexpected(tray.error());
      return {};
    });
  });
  auto tray = d.app->tray_by_id("main");
  ASSERT_TRUE(tray);
  EXPECT_FALSE(d.app->tray_by_id("other"));
  // A second tray with the id main is refused.
  EXPECT_FALSE(TrayIconBuilder("main").build(*d.app));
  std::thread([t = *tray] { (void)t.set_tooltip("Lumarel: keyboard locked"); }).join();
  d.fake->run_pending();
  EXPECT_EQ(d.fake->tray("main")->tooltip, "Lumarel: keyboard locked");
  EXPECT_TRUE(d.fake->tray("main")->icon_as_template);
  // Tray updates record only changes made after the build, not the tooltip it was built with.
  EXPECT_EQ(d.fake->tray_updates("main"), std::vector<std::string>{"tooltip=Lumarel: keyboard locked"});
  TrayIconEvent click;
  click.position = PhysicalPosition{1400, 3};
  d.fake->tray_event("main", click);
  d.fake->menu_item("main", "lock-60");
  // The quit item's handler calls `exit(0)`, which the fake records as the exit code.
  d.fake->menu_item("main", "quit");
  EXPECT_EQ(seen, (std::vector<std::string>{"icon main 1400,3", "menu lock-60", "menu quit"}));
  EXPECT_EQ(d.fake->exit_code(), 0);
}

TEST(Fake, ReopenPageLoadFocusAndRestart) {
  std::vector<std::string> seen;
  Driven d([&](auto f) { return Builder(f); },
           [&](const App&, const RunEvent& e) {
             if (e.kind == RunEvent::Kind::Reopen) seen.push_back("reopen");
           });
  auto w =
      WebviewWindowBuilder(*d.app, "welcome", "welcome.html")
          .on_page_load([&](const Window& w, const PageLoadEvent& e) {
            seen.push_back(w.label() +
                           (e.stage == PageLoadEvent::Stage::Finished ? " finished " : " started ") + e.url);
          })
          .build();
  ASSERT_TRUE(w);
  // The window event handler is added after the build; queued work then runs so it is in place
  // before events arrive.
  w->on_window_event([&](const Window&, const WindowEvent& e) { seen.push_back(to_text(e.kind)); });
  d.fake->run_pending();
  d.fake->page_load("welcome", PageLoadEvent::Stage::Started);
  d.fake->page_load("welcome", PageLoadEvent::Stage::Finished);
  // A focus change to unfocused still arrives as a focused event.
  d.fake->focus_changed("welcome", false);
  // One close button gives two events, close-requested and then destroyed.
  d.fake->close_button("welcome");
  d.fake->run_pending();
  d.fake->reopen();
  // The restart is only counted once the app finishes, so `restarts` is read after `finish`.
  d.app->restart();
  d.fake->run_pending();
  EXPECT_EQ(seen, (std::vector<std::string>{"welcome started lumarel://localhost/welcome.html",
                                            "welcome finished lumarel://localhost/welcome.html", "focused",
                                            "close-requested", "destroyed", "reopen"}));
  EXPECT_FALSE(d.app->get_window("welcome"));
  EXPECT_EQ(d.fake->exit_code(), 0);
  d.fake->finish(*d.app);
  EXPECT_EQ(d.fake->restarts(), 1);
}

// Work still running as the application quits (an update's installation) may ask for a
// restart; once the exit has begun the process must end, not start again.
TEST(Fake, ARestartAskedForOnceTheExitHasBegunIsRefused) {
  const struct {
    const char* when;
    std::function<void(FakeBackend&, const App&)> quit;  // before the restart is asked for
    bool in_exit_event;                                  // asked for by a thread the exit event joins
  } cases[] = {
      {"after exit()", [](FakeBackend&, const App& a) { a.exit(0); }, false},
      // Its quit is posted, not yet run: the loop still takes work.
      {"after exit() from another thread",
       [](FakeBackend& f, const App& a) {
         std::thread([a] { a.exit(0); }).join();
         // An exit from another thread is only posted, so the loop still accepts work when the
         // restart is asked for.
         ASSERT_TRUE(f.accepting());
       },
       false},
      {"after the loop ended on its own", [](FakeBackend& f, const App&) { f.quit(0); }, false},
      {"from a thread the exit event joins", [](FakeBackend&, const App& a) { a.exit(0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    std::thread late;
    std::atomic<int> answered{-1};
    Driven d([](auto f) { return Builder(f); },
             [&](const App& a, const RunEvent& e) {
               if (e.kind != RunEvent::Kind::Exit || !c.in_exit_event) return;
               // The restart is asked for by a thread the exit event starts and joins, while the
               // exit is already running.
               late = std::thread([&answered, a] { answered = a.restart() ? 1 : 0; });
               late.join();
             });
    c.quit(*d.fake, *d.app);
    if (!c.in_exit_event) answered = d.app->restart() ? 1 : 0;
    d.fake->finish(*d.app);
    // Zero means `restart` returned false: each case's restart was refused.
    EXPECT_EQ(answered.load(), 0);
    EXPECT_EQ(d.fake->restarts(), 0);
  }
  // Asked for first, it stands even when a quit follows.
  Driven d([](auto f) { return Builder(f); });
  // Asked for before any exit, the restart is accepted and survives the exit that follows.
  EXPECT_TRUE(d.app->restart());
  d.app->exit(0);
  d.fake->finish(*d.app);
  EXPECT_EQ(d.fake->restarts(), 1);
}

}  // namespace
}  // namespace webshell

namespace webshell {
namespace {

TEST(FakeEffects, LevelsFadesAndShapesAreRecorded) {
  Driven d([](auto f) { return Builder(f); });
  auto island = WebviewWindowBuilder(*d.app, "island-0", "index.html").visible(false).build();
  auto panel = WebviewWindowBuilder(*d.app, "main", "index.html").transparent(true).shadow(false).build();
  ASSERT_TRUE(island && panel);
  // Clears the build records, so the ops list below holds only the effect calls.
  d.fake->clear_ops();
  ASSERT_TRUE(island->float_above_menu_bar(true));
  EXPECT_EQ(d.fake->window("island-0")->level, kLevelAboveMenuBar);
  ASSERT_TRUE(island->float_above_menu_bar(false));
  // Leaving the above-menu-bar level returns the window to the floating level, still kept above,
  // sticky and off the taskbar.
  const auto s = *d.fake->window("island-0");
  EXPECT_EQ(s.level, kLevelFloating);
  EXPECT_TRUE(s.keep_above && s.sticky && s.skip_taskbar);

  EXPECT_FALSE(d.fake->window("main")->shadow);
  // A width of 23 is under the panel minimum: the call succeeds but makes no surface and leaves
  // the shadow off.
  ASSERT_TRUE(panel->shape_panel(23, 560, 190.0));  // too narrow: untouched
  EXPECT_EQ(d.fake->window("main")->surfaces, 0);
  EXPECT_FALSE(d.fake->window("main")->shadow);
  ASSERT_TRUE(panel->shape_panel(380, 560, 190.0));
  ASSERT_TRUE(panel->shape_panel(380, 500, std::nullopt));
  const auto p = *d.fake->window("main");
  // Two shapings made one surface; the mask is the document of the last shape, the one without a
  // caret.
  EXPECT_EQ(p.surfaces, 1);
  EXPECT_TRUE(p.shadow);
  EXPECT_EQ(p.mask, mask_document(380, 500, std::nullopt));
  // A negative duration is recorded as 0.
  ASSERT_TRUE(panel->fade(0, -1));
  ASSERT_TRUE(panel->fade(0.5, 0.18));
  EXPECT_EQ(d.fake->window("main")->alpha, 0.5);
  EXPECT_EQ(d.fake->ops(), (std::vector<std::string>{"level island-0 101", "level island-0 3",
                                                     "shape main 380x560 caret 190", "shape main 380x500",
                                                     "fade main 0 0", "fade main 0.5 0.18"}));
}

TEST(FakeEffects, NotchQueriesReadTheDescribedScreens) {
  Driven d([](auto f) { return Builder(f); });
  // With no described screens both notch queries answer false.
  EXPECT_FALSE(d.app->main_screen_has_notch());
  EXPECT_FALSE(d.app->behind_notch({1400, 0, 44, 44}));
  d.fake->set_screens({ScreenDescription{0, 0, 1512, 982, 2.0, 32.0, 662.0, 662.0}});
  EXPECT_TRUE(d.app->main_screen_has_notch());
  EXPECT_TRUE(d.app->behind_notch({1400, 0, 44, 44}));
  EXPECT_FALSE(d.app->behind_notch({100, 0, 44, 44}));
}

}  // namespace
}  // namespace webshell
