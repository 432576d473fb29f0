// An update whose download completes while a lock session runs: it is installed, and the program
// restarts only once the session has ended (whatever ends it) and the keyboard is back; a quit
// meanwhile starts nothing. On the in-memory shell and manual time, with the download held
// half-way by the loopback feed until the test lets it finish.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_fixture.hpp"
#include "lumarel/testing/wait.hpp"
#include "session.hpp"
#include "update_feed.hpp"
#include "updates.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
using updates::UpdaterConfig;

constexpr std::uint64_t kControlOption = platform::event_flags::kControl | platform::event_flags::kAlternate;
constexpr int kKeyU = 32;

class UpdateDefer : public AppTest {
 protected:
  std::unique_ptr<Feed> feed = std::make_unique<Feed>();
  const std::string program = "#!/bin/sh\necho new\n";
  std::shared_ptr<webshell::fake::Answer> install;

  void SetUp() override {
    threads_before = baseline_threads();
    platform::set_secure_input_shown(false);
    world->set_trusted(true);
    auto config = std::make_shared<UpdaterConfig>(feed->config());
    // Only the test ends the download: no limit may end it first on a slow machine.
    config->download_limits.total = std::chrono::minutes(10);
    config->download_limits.slow_time = std::chrono::minutes(10);
    auto built = configure(fake, StartOptions{false, false}).manage(config).build(app_context());
    ASSERT_TRUE(built) << built.error();
    app = *built;
    fake->start(*app, on_run_event);
    load_tour();
    report_lockable();  // a tray lock is decided from a report of the system
    write_file(installed(), "old");
  }

  fs::path installed() const { return feed->dir / "installed"; }

  // The page asks for the update while idle; its download stops half-way until released.
  void install_held() {
    feed->publish_held(program);
    ASSERT_EQ(call("check_for_update")["version"], "1.2.0");
    install = fake->invoke("main", "install_update");
    ASSERT_TRUE(lumarel::testing::eventually([&] { return noted(feed->dir / "held.log").size() == 1; }));
  }
  void release_download() { write_file(feed->dir / "release-held", ""); }

  bool restart_waiting() const {
    const auto state = app->state<AppState>();
    auto guard = state->lock();
    return guard->restart_waiting;
  }
  bool restart_asked() const { return fake->exit_code().has_value(); }

  void start_from_panel(std::uint64_t duration_secs, std::uint64_t arm_delay_ms) {
    call("start_lock",
         {{"durationSecs", duration_secs}, {"armDelayMs", arm_delay_ms}, {"deviceIds", Json::array()}});
  }
  // Moves time over the arm delay; the keyboard is then taken.
  void lock_now(std::chrono::milliseconds arm_delay) {
    advance_when_waiting(arm_delay);
    ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Locked && world->live_taps() == 1; }))
        << to_text(phase());
  }
};

enum class End { Unlock, EscapeChord, TimeLimit, KeyboardNotTaken, Quit };

// How a session began, where it stood when the download completed, and what ended it.
struct DeferCase {
  const char* name;
  bool from_tray;  // else the panel: 1 s long, armed for 1 s
  Phase at_completion;
  End end;
};

void PrintTo(const DeferCase& c, std::ostream* os) { *os << c.name; }

class EndingTheSession : public UpdateDefer, public ::testing::WithParamInterface<DeferCase> {
 protected:
  // Moves time on the session's ticker until the session is over.
  void run_out() {
    while (phase() != Phase::Idle) {
      ASSERT_TRUE(fake->run_until([&] { return phase() == Phase::Idle || waiters() >= 1; }));
      if (phase() != Phase::Idle) fake->advance(1s);
    }
  }
};

TEST_P(EndingTheSession, RestartsOnlyOnceTheSessionIsOverAndTheKeyboardBack) {
  const auto& c = GetParam();
  install_held();
  const auto arm_delay = c.from_tray ? std::chrono::milliseconds(kTrayArmDelayMs) : 1000ms;
  if (c.from_tray) {
    fake->menu_item("main", "lock-60");
  } else {
    start_from_panel(1, 1000);
  }
  ASSERT_EQ(phase(), Phase::Arming);
  if (c.at_completion == Phase::Locked) lock_now(arm_delay);

  release_download();
  ASSERT_TRUE(fake->run_until([&] { return restart_waiting() || restart_asked(); }));
  EXPECT_EQ(read_file(installed()), program) << "the new version is in place for the restart";
  EXPECT_FALSE(restart_asked()) << "restarted while the session was " << to_text(c.at_completion);
  EXPECT_EQ(phase(), c.at_completion);
  EXPECT_EQ(world->live_taps(), c.at_completion == Phase::Locked ? 1u : 0u);

  switch (c.end) {
    case End::Unlock:
      (void)fake->invoke("main", "unlock");
      break;
    case End::EscapeChord:
      world->key_down(kKeyU, kControlOption);
      break;
    case End::TimeLimit:
      run_out();
      break;
    case End::KeyboardNotTaken:
      world->set_trusted(false);
      advance_when_waiting(arm_delay);
      break;
    case End::Quit:
      fake->finish(*app);
      EXPECT_EQ(fake->restarts(), 0) << "a quit while the restart waited started the program again";
      EXPECT_EQ(read_file(installed()), program) << "the next start runs the new version";
      return;
  }
  ASSERT_TRUE(fake->run_until([&] { return restart_asked(); })) << to_text(phase());
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(world->live_taps(), 0u) << "the restart was asked for before the keyboard was back";
  EXPECT_FALSE(install->done) << "a successful install never answers";
  fake->finish(*app);
  EXPECT_EQ(fake->restarts(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Updates, EndingTheSession,
    ::testing::Values(DeferCase{"ArmingThenUnlock", false, Phase::Arming, End::Unlock},
                      DeferCase{"ArmingThenTimeLimit", false, Phase::Arming, End::TimeLimit},
                      DeferCase{"ArmingThenTheKeyboardCannotBeTaken", false, Phase::Arming,
                                End::KeyboardNotTaken},
                      DeferCase{"ArmingThenQuit", false, Phase::Arming, End::Quit},
                      DeferCase{"LockedThenUnlock", false, Phase::Locked, End::Unlock},
                      DeferCase{"LockedThenEscapeChord", false, Phase::Locked, End::EscapeChord},
                      DeferCase{"LockedThenTimeLimit", false, Phase::Locked, End::TimeLimit},
                      DeferCase{"LockedThenQuit", false, Phase::Locked, End::Quit},
                      DeferCase{"FromTheTrayArmingThenTimeLimit", true, Phase::Arming, End::TimeLimit},
                      DeferCase{"FromTheTrayLockedThenTimeLimit", true, Phase::Locked, End::TimeLimit}),
    [](const auto& info) { return std::string(info.param.name); });

// Completed while no session runs, the install restarts at once, and from that decision on no
// session begins: one asked for before the restart is through is refused, so the restart never
// cuts a session short.
TEST_F(UpdateDefer, CompletedWhileIdleItRestartsAtOnceAndNoSessionBeginsAfter) {
  install_held();
  release_download();
  ASSERT_TRUE(fake->run_until([&] { return restart_asked(); }));
  EXPECT_EQ(read_file(installed()), program);
  EXPECT_EQ(call_error("start_lock", {{"durationSecs", 30}, {"armDelayMs", 0}, {"deviceIds", Json::array()}}),
            kRestarting);
  fake->menu_item("main", "lock-60");
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(emitted("lock-state").size(), 0u) << "no session began";
  fake->finish(*app);
  EXPECT_EQ(fake->restarts(), 1);
}

}  // namespace
}  // namespace lumarel_lib
