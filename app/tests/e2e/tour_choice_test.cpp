// The application on the real GTK shell, first run: the hidden panel page and the tour page load
// side by side, a lock length is chosen in the tour as a user does, and the native side's
// preferences, and so the next automatic lock, take the tour's length.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "context/shell_context.hpp"
#include "lumarel/testing/wait.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "platform/clock.hpp"
#include "session.hpp"
#include "startup.hpp"
#include "state.hpp"
#include "webshell/gtk.hpp"

namespace lumarel_lib {
namespace {

using namespace std::chrono_literals;
using lumarel::testing::eventually;

// The pages load and run in WebKit's own processes, on a loaded machine.
constexpr auto kPages = 60s;

// Steps through the tour to its lock lengths and picks "30 s", as clicks would.
constexpr const char* kChooseInTour = R"JS(
(async () => {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  while (document.getElementById('wl')?.dataset.live !== 'true') await wait(50);
  // Step on until the lengths are there, however many steps come first and however slowly the
  // page moves: a count of clicks at fixed pauses missed them on a loaded machine.
  const first = () => document.querySelector('#w-durations button:nth-child(1)');
  while (!first()) {
    const next = document.getElementById('next');
    if (!next.disabled) next.click();
    await wait(50);
  }
  first().click();
})();
)JS";

TEST(TourChoice, ReachesTheNativePreferencesAndTheNextAutomaticLock) {
  // The session's timers stand still: the automatic lock stays in its arming phase.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped_clock(clock);
  auto context = shell_context(run::inner(EmbeddedFiles::built_in()));
  auto built = configure(webshell::gtk::make_backend(), StartOptions{false, false}).build(context);
  ASSERT_TRUE(built) << built.error();
  const webshell::App app = *built;
  auto prefs = [&] {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    return guard->prefs;
  };

  std::thread body;
  const int code = app.run([&](const webshell::App& a, const webshell::RunEvent& e) {
    on_run_event(a, e);
    if (e.kind != webshell::RunEvent::Kind::Ready) return;
    body = std::thread([a, &prefs] {
      // First run: the panel page (hidden) and the tour, and the panel's start-up push.
      EXPECT_TRUE(eventually([&] { return a.get_window("welcome") && a.get_window("main"); }, kPages));
      EXPECT_TRUE(eventually([&] { return prefs().duration_secs == 120u; }, kPages));
      ASSERT_TRUE(a.get_window("welcome")->eval(kChooseInTour));
      EXPECT_TRUE(eventually([&] { return prefs().duration_secs == 30u; }, kPages))
          << "the native side still has " << prefs().duration_secs.value_or(0) << " s";

      {
        const auto state = a.state<AppState>();
        auto guard = state->lock();
        guard->auto_detect = true;
      }
      auto_lock(a);
      {
        const auto state = a.state<AppState>();
        auto guard = state->lock();
        EXPECT_EQ(guard->phase, Phase::Arming);
        EXPECT_EQ(guard->total, std::chrono::seconds(30));
      }
      finish(a, std::nullopt);
      a.exit(7);
    });
  });
  if (body.joinable()) body.join();
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace lumarel_lib
