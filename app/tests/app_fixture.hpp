#pragma once
// The application on the in-memory shell, on manual time, taking keyboards in the simulated
// event world with no helper answering.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumarel/testing/helper_fixture.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/sim/events.hpp"
#include "shell/islands.hpp"
#include "shell/panel.hpp"
#include "shell/tour.hpp"
#include "startup.hpp"
#include "state.hpp"
#include "system.hpp"
#include "webshell/fake.hpp"

namespace lumarel_lib::testing {

using namespace std::chrono_literals;
using webshell::Json;

inline std::shared_ptr<webshell::StaticContext> app_context() {
  webshell::StaticContext::Options o;
  o.identifier = "app.lumarel.desktop";
  for (const char* page : {"/index.html", "/island.html", "/overlay.html", "/welcome.html"})
    o.files[page] = "<!doctype html><title>t</title>";
  return std::make_shared<webshell::StaticContext>(o);
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() = default;
  // With the in-memory shell set up otherwise (its pages saying when they are ready).
  explicit AppTest(webshell::fake::Options options)
      : fake(std::make_shared<webshell::fake::FakeBackend>(std::move(options))) {}

  keylock::testing::HelperRoot root;
  std::shared_ptr<platform::sim::EventWorld> world = std::make_shared<platform::sim::EventWorld>();
  platform::ScopedEventSystem scoped_events{world};
  std::shared_ptr<webshell::fake::FakeBackend> fake = std::make_shared<webshell::fake::FakeBackend>();
  std::shared_ptr<platform::ManualClock> clock = fake->clock();
  platform::ScopedClock scoped_clock{clock};
  std::optional<webshell::App> app;

  void SetUp() override {
    threads_before = baseline_threads();
    platform::set_secure_input_shown(false);
    world->set_trusted(true);
    auto built = configure(fake, StartOptions{false, false}).build(app_context());
    ASSERT_TRUE(built) << built.error();
    app = *built;
    before_start();
    fake->start(*app, on_run_event);
    load_tour();
  }

  // Most tests of a first start begin once the tour's page has loaded and the tour shows.
  void load_tour() {
    if (!tour_loaded_at_start()) return;
    if (auto tour = fake->window("welcome"); tour && !tour->visible)
      fake->page_load("welcome", webshell::PageLoadEvent::Stage::Finished);
  }

  // Whether a first start's tour has loaded when a test begins.
  virtual bool tour_loaded_at_start() const { return true; }

  // Runs after the application is built and before its setup step (e.g. to leave saved files).
  virtual void before_start() {}
  // The tour flag as an earlier run leaves it.
  void write_welcomed() const {
    const auto dir = app->app_data_dir().value();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "welcomed-v1") << "1";
  }

  void TearDown() override {
    // End any session and let every sleeping thread of this test run out.
    if (!app->state<AppState>()->is_idle()) {
      fake->invoke("main", "unlock");
      fake->run_until([&] { return app->state<AppState>()->is_idle(); });
    }
    for (int i = 0; i < 20 && waiters() > 0; ++i) {
      fake->advance(1s);
      fake->run_until([] { return false; }, 5ms);
    }
    // The end joins the application's threads; one may be waiting on this test's clock (the
    // keys of an escape chord to come up), so time moves until the end is through.
    std::atomic<bool> ending{true};
    std::thread mover([&] {
      while (ending) {
        clock->advance(1s);
        std::this_thread::sleep_for(1ms);
      }
    });
    fake->finish(*app);
    ending = false;
    mover.join();
    app.reset();
    // The application's own threads (its async workers and long-lived threads) were joined as
    // it ended. Threads this test started otherwise may still be on their way to a sleep on this
    // test's clock: keep moving it until every one has ended, so that none sleeps on the next
    // test's clock or touches its values.
    const bool ended = lumarel::testing::eventually(
        [&] {
          if (thread_count() <= threads_before) return true;
          clock->advance(1s);
          std::this_thread::sleep_for(1ms);
          return false;
        },
        120s);
    EXPECT_TRUE(ended) << thread_count() - threads_before
                       << " threads of this test still run; threads now:" << thread_names();
  }

  static std::string thread_names() {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      std::getline(comm, name);
      out += " " + name;
    }
    return out;
  }

  // The threads before the test, once a runtime's helper threads that start with the first
  // thread of the process (ThreadSanitizer's) are there.
  static int baseline_threads() {
    std::thread([] {}).join();
    return thread_count();
  }
  // Threads of this process, as the kernel lists them.
  static int thread_count() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  int threads_before = 0;

  Json call(const std::string& command, Json args = Json::object()) {
    auto answer = fake->invoke("main", command, std::move(args));
    EXPECT_TRUE(fake->run_until([&] { return answer->done; })) << command;
    EXPECT_TRUE(answer->ok) << command << ": " << answer->body;
    return answer->ok ? answer->value() : Json();
  }
  std::string call_error(const std::string& command, Json args = Json::object()) {
    auto answer = fake->invoke("main", command, std::move(args));
    EXPECT_TRUE(fake->run_until([&] { return answer->done; })) << command;
    EXPECT_FALSE(answer->ok) << command << " answered " << answer->body;
    return answer->body;
  }

  std::vector<Json> emitted(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& e : fake->emits())
      if (e.event == event) {
        EXPECT_FALSE(e.target) << event << " goes to every window";
        out.push_back(e.payload);
      }
    return out;
  }
  Json last_state() const {
    auto all = emitted("lock-state");
    return all.empty() ? Json() : all.back();
  }
  Phase phase() const {
    auto state = app->state<AppState>();
    auto guard = state->lock();
    return guard->phase;
  }

  // What waits for time: threads sleeping on the clock and delayed tasks of the main loop.
  int waiters() const { return clock->waiting() + int(fake->timers_waiting()); }
  // Moves time by d once `sleepers` waiters wait for it; then runs the queue until pred.
  void advance_when_waiting(platform::Nanos d, int sleepers = 1) {
    ASSERT_TRUE(fake->run_until([&] { return waiters() >= sleepers; })) << "waiters: " << waiters();
    fake->advance(d);
  }
  // One ticker period: every wake of the ticker ends in one "lock-state".
  void tick(int sleepers = 1) {
    const auto before = emitted("lock-state").size();
    advance_when_waiting(200ms, sleepers);
    ASSERT_TRUE(fake->run_until([&] { return emitted("lock-state").size() > before; }));
  }
  // Starts a lock whose keyboard the system takes a second to give, and unlocks while the take
  // is under way (the ticker waits for the library, which waits for the system's tap).
  void unlock_while_taking() {
    world->delay_creation(std::chrono::seconds(1));
    call("start_lock", {{"armDelayMs", 0}, {"deviceIds", Json::array()}});
    advance_when_waiting(200ms);
    ASSERT_TRUE(fake->run_until([&] { return world->creations_waiting() == 1; }));
    call("unlock");
    ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle && !window_open("island-0"); }));
  }
  // A closing panel hides 150 ms after the close began; `before` is how many waiters there were
  // before it began, so that time moves only once the hide's timer waits too.
  void finish_hide(int before = 0) {
    advance_when_waiting(150ms, before + 1);
    ASSERT_TRUE(fake->run_until([&] {
      auto w = fake->window("main");
      return !w || !w->visible;
    })) << "the panel did not hide";
  }
  bool window_open(const std::string& label) const { return fake->window(label).has_value(); }
  // The report the system watcher publishes in a session that can lock (every keyboard at once,
  // no helper), which a lock from the tray waits for.
  void report_lockable() {
    world->set_listen_access(true);
    ASSERT_EQ(call("refresh_system", {{"thorough", false}})["permissions"]["allGranted"], true);
  }
  // The panel on screen without the keyboard focus, and unable to take it: what a panel opened
  // to tell why a lock did not start must be while the user may be wiping the keys.
  void expect_panel_without_focus() {
    const auto panel = fake->window("main");
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->visible);
    EXPECT_FALSE(panel->focused);
    EXPECT_FALSE(panel->config.accepts_focus);
    fake->focus_changed("main", true);  // a click, as the window system would take it
    EXPECT_FALSE(fake->window("main")->focused);
  }
};

}  // namespace lumarel_lib::testing
