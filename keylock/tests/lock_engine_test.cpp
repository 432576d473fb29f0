/*
 * Drives the keyboard lock, the cleaning watch and the permission snapshot against a simulated
 * event world and a scripted helper daemon. Each test checks what reaches the owner, what the
 * system delivers or swallows, and the exact error texts. The Engine fixture installs a shared
 * EventWorld through ScopedEventSystem for each test and marks it trusted, so the engine's own tap
 * is used unless a test withdraws trust or starts a daemon. Tests that need time install a
 * ManualClock or a JumpClock subclass through ScopedClock and advance it themselves.
 * ScriptedDaemon answers each expected request with the replies listed beside it.
 */
#include "keylock/lock_engine.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <mutex>

#include "lumarel/testing/env.hpp"
#include "lumarel/testing/helper_fixture.hpp"
#include "platform/sim/events.hpp"

namespace keylock {
namespace {

using namespace keylock::testing;
using platform::EventType;
using platform::TapEvent;
namespace flags = platform::event_flags;

// Both modifiers must be held with key code 32 for an escape to be reported, as the chord cases
// below show.
constexpr std::uint64_t kControlOption = flags::kControl | flags::kAlternate;

// Keyboards are taken in a simulated event world; the helper's paths lead to a private root,
// where no daemon runs unless a test starts one.
class Engine : public ::testing::Test {
 protected:
  HelperRoot root;
  // Members are initialised in declaration order, so world must stay above scoped_events, which
  // installs it.
  std::shared_ptr<platform::sim::EventWorld> world = std::make_shared<platform::sim::EventWorld>();
  platform::ScopedEventSystem scoped_events{world};

  // Trust is on by default so engage can take the tap path; tests about trust refusals switch it
  // off.
  void SetUp() override { world->set_trusted(true); }

  // An empty id list asks for every keyboard; the helper test below shows "all" entries reduced to
  // this same empty list.
  Result<Lock> engage_all(Owner& owner) { return engage({}, owner.callback()); }
  // The tap's id, once it exists.
  std::uint64_t tap_id() const {
    // Blocks until at least one tap is recorded; back() then takes the most recently made one.
    EXPECT_TRUE(world->wait_until([](const auto& taps) { return !taps.empty(); }));
    return world->taps().back().id;
  }
};

// A clock on which a restarting daemon's socket comes back at a set time: until then it is
// hidden under another name.
class RestartClock final : public JumpClock {
 public:
  // start is where the clock begins, and back_at is the time at which jumped() puts the socket
  // back.
  RestartClock(platform::Instant start, platform::Instant back_at, std::string socket)
      : JumpClock(start), back_at_(back_at), socket_(std::move(socket)) {}
  // Renaming the socket away makes the daemon unreachable until jumped() moves it back; it must be
  // called before the engine starts trying.
  void hide() const { fs::rename(socket_, socket_ + ".restarting"); }

 private:
  // Runs after each clock jump: once now() reaches back_at_, the exchange on back_ lets only the
  // first such jump rename the socket back, so later jumps never rename a file that is already
  // gone.
  void jumped() const override {
    if (now() >= back_at_ && !back_.exchange(true)) fs::rename(socket_ + ".restarting", socket_);
  }

  platform::Instant back_at_;
  std::string socket_;
  // mutable because jumped() is const but must record that the socket is back.
  mutable std::atomic<bool> back_{false};
};

// The helper installed on the Linux paths while systemd restarts its daemon, which answers 1.5 s
// later: the lock waits for it and goes through it, not through the application's own tap.
TEST(EngineOnLinuxPaths, ALockWaitsForARestartingDaemon) {
  // With the unit file installed on the Linux paths, the engine keeps retrying the missing socket
  // instead of falling back to its own tap, as the empty tap list below confirms.
  HelperRoot root(HelperRoot::Form::Linux);
  auto world = std::make_shared<platform::sim::EventWorld>();
  platform::ScopedEventSystem scoped_events{world};
  world->set_trusted(true);
  root.install_unit_file();
  ScriptedDaemon daemon(root, Json::array({{expect("status"), send(daemon_status("granted"))},
                                           {expect("lock"), send({{"ok", true}})}}));
  const auto start = fresh_start();
  // The socket returns at start + 1500 ms; at 200 ms per pause, seven pauses reach 1400 ms while
  // it is still hidden, and the eighth reaches 1600 ms, when jumped() restores it.
  auto clock = std::make_shared<RestartClock>(start, start + 1500ms, root.paths().socket);
  clock->hide();
  platform::ScopedClock scoped_clock{clock};

  Owner owner;
  auto lock = engage({"all"}, owner.callback());
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_TRUE(lock->is_helper_form());
  EXPECT_TRUE(world->taps().empty());
  // Eight pauses of 200 ms: the ninth try found the daemon.
  EXPECT_EQ(clock->now() - start, 8 * 200ms);
  // The "all" pseudo id is not passed on: the lock request carries an empty device list.
  EXPECT_EQ(daemon.requests(1).at(0), Json({{"cmd", "lock"}, {"devices", Json::array()}}));
}

// Labels indexed by key code: the table fills codes 0 to 53, and the loop pads with "·" until the
// size exceeds 60, giving 61 entries, one per code the test presses.
std::vector<std::string> expected_labels() {
  std::vector<std::string> labels = {
      "A", "S", "D", "F", "H", "G", "Z", "X", "C", "V", "·", "B", "Q",   "W",     "E", "R", "Y", "T",
      "1", "2", "3", "4", "6", "5", "·", "9", "7", "·", "8", "0", "·",   "O",     "U", "·", "I", "P",
      "⏎", "L", "J", "·", "K", "·", "·", "·", "·", "N", "M", "·", "Tab", "space", "·", "⌫", "·", "Esc"};
  while (labels.size() <= 60) labels.push_back("·");
  return labels;
}

TEST_F(Engine, EveryKeyDownIsSwallowedAndLabelledByItsPosition) {
  Owner owner;
  auto lock = engage_all(owner);
  ASSERT_TRUE(lock) << lock.error().display();
  // No daemon runs in the private root, so the engine falls back to its own tap.
  EXPECT_FALSE(lock->is_helper_form());
  // Codes 0 to 60 match the 61 labels; code 4000 lies beyond the table and is reported as "·".
  for (int code = 0; code <= 60; ++code) world->key_down(code);
  world->key_down(4000);
  ASSERT_TRUE(world->wait_settled());
  std::vector<Event> expected;
  for (const auto& label : expected_labels()) expected.push_back(Event::key(label));
  expected.push_back(Event::key("·"));
  EXPECT_EQ(owner.items(), expected);
  // Nothing reaches the applications: each key down is swallowed while the tap is on.
  EXPECT_TRUE(world->delivered().empty());
  const auto tap = world->taps().at(0);
  EXPECT_EQ(tap.location, platform::TapLocation::Hid);
  EXPECT_EQ(tap.options, platform::TapOptions::Default);
  // The exact location, options and mask expected for the locking tap; the listening tap in the
  // watch tests differs in all three.
  EXPECT_EQ(tap.mask, 0x1C00u);
}

TEST_F(Engine, EscapeChordWhateverElseIsHeldAndOnEveryRepeat) {
  Owner owner;
  auto lock = engage_all(owner);
  ASSERT_TRUE(lock);
  // Each case presses key 32 once with the given flags and repeat marker, and names what, if
  // anything, the owner should see.
  struct Case {
    std::uint64_t flags;
    bool repeat;
    std::optional<Event> reported;
  };
  // With both control and alternate held, the escape is reported whatever else is held, and on
  // repeats too. With only one of them, a first press is plain key 32, labelled "U". A repeat
  // without the full chord reports nothing.
  const std::vector<Case> cases = {
      {kControlOption, false, Event::escape()},
      {kControlOption | flags::kShift, false, Event::escape()},
      {kControlOption | flags::kCommand, false, Event::escape()},
      {kControlOption | flags::kAlphaShift, false, Event::escape()},
      {kControlOption, true, Event::escape()},
      {kControlOption, true, Event::escape()},
      {flags::kControl, false, Event::key("U")},
      {flags::kAlternate, false, Event::key("U")},
      {flags::kControl | flags::kCommand, true, std::nullopt},
      {0, true, std::nullopt},
  };
  std::vector<Event> expected;
  for (const auto& c : cases) {
    world->key_down(32, c.flags, c.repeat);
    if (c.reported) expected.push_back(*c.reported);
  }
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(owner.items(), expected);
  // All ten presses are swallowed, whether they were reported or not.
  EXPECT_EQ(world->swallowed().size(), cases.size());
  EXPECT_TRUE(world->delivered().empty());
}

TEST_F(Engine, KeyUpsFlagChangesAndRepeatsAreSwallowedSilentlyButCounted) {
  Owner owner;
  ::testing::internal::CaptureStderr();
  {
    // Scoped so the lock is released, writing its stderr summary, before the captured text is
    // read.
    auto lock = engage_all(owner);
    ASSERT_TRUE(lock);
    world->key_down(0);                   // reported
    world->key_down(0, 0, true);          // repeat
    world->key_down(0, 0, true);          // repeat
    world->key_up(0);                     // not counted
    world->flags_changed(flags::kShift);  // not counted
    world->key_down(32, kControlOption);  // the chord
    world->key_down(32, kControlOption, true);
    // Settled inside the scope, so all seven events have passed the tap before the release.
    ASSERT_TRUE(world->wait_settled());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Of the seven events, the key down, its two repeats, the chord and its repeat make the five
  // counted presses; the key up and the flag change are swallowed but not counted.
  EXPECT_NE(err.find("keylock: event tap on\n"), std::string::npos) << err;
  EXPECT_NE(err.find("keylock: event tap off, 5 key presses dropped\n"), std::string::npos) << err;
  EXPECT_EQ(owner.items(), (std::vector<Event>{Event::key("A"), Event::escape(), Event::escape()}));
  EXPECT_EQ(world->swallowed().size(), 7u);
  // Leaving the scope removed the tap.
  EXPECT_EQ(world->live_taps(), 0u);
  // Released: keys reach the applications again.
  world->key_down(1);
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(world->delivered().size(), 1u);
}

TEST_F(Engine, TheIdsDoNotNarrowTheTap) {
  Owner owner;
  // A specific device id still gives a tap over all input: key 11, labelled "B", is caught and
  // reported.
  auto lock = engage({"hid:05ac:0342:00000001"}, owner.callback());
  ASSERT_TRUE(lock);
  world->key_down(11);
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(owner.items(), std::vector<Event>{Event::key("B")});
}

TEST_F(Engine, ADisabledTapIsEnabledAgainByItsNotice) {
  Owner owner;
  auto lock = engage_all(owner);
  ASSERT_TRUE(lock);
  const auto id = tap_id();
  // Each kind of disable notice must lead the engine to enable the tap once more, which the world
  // counts in times_enabled.
  for (auto notice : {EventType::TapDisabledByTimeout, EventType::TapDisabledByUserInput}) {
    const int enabled_before = world->taps().at(0).times_enabled;
    world->disable_tap(id, notice);
    ASSERT_TRUE(
        world->wait_until([&](const auto& taps) { return taps[0].times_enabled == enabled_before + 1; }));
  }
  // After both re-enables the tap still swallows: key 2 reaches the owner as "D" and the
  // applications get nothing.
  world->key_down(2);
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(owner.items(), std::vector<Event>{Event::key("D")});
  EXPECT_TRUE(world->delivered().empty());
}

TEST_F(Engine, AnOwnerTooSlowForTheSystemDoesNotLoseTheTap) {
  auto clock = std::make_shared<platform::ManualClock>(fresh_start());
  platform::ScopedClock scoped(clock);
  // The simulated system gives the tap 1 s of clock time to answer each event.
  world->set_answer_limit(1s);
  Owner owner;
  std::atomic<bool> slow{true};
  auto lock = engage({}, [&](const Event& e) {
    // Only the first callback moves the clock 2 s, past the 1 s limit; the exchange keeps every
    // later callback fast.
    if (slow.exchange(false)) clock->advance(2s);
    owner.callback()(e);
  });
  ASSERT_TRUE(lock);
  world->key_down(0);
  // times_enabled reaching 2 means the tap, disabled over the slow answer, was enabled once more.
  ASSERT_TRUE(world->wait_until([](const auto& taps) { return taps[0].times_enabled == 2; }));
  world->key_down(1);
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(owner.items(), (std::vector<Event>{Event::key("A"), Event::key("S")}));
  // The slow one went on to the applications; the next was swallowed again.
  EXPECT_EQ(world->delivered(), (std::vector<TapEvent>{{EventType::KeyDown, 0, false, 0}}));
  EXPECT_EQ(world->swallowed(), (std::vector<TapEvent>{{EventType::KeyDown, 1, false, 0}}));
}

TEST_F(Engine, ReleasedOnItsOwnWorkerTheEventsStillQueuedPassWithoutTheOwner) {
  std::optional<Lock> lock;
  std::promise<void> entered;
  std::promise<void> go_on;
  auto go = go_on.get_future().share();
  std::atomic<int> calls{0};
  // The first call blocks until the test has queued two more keys, then drops the lock from the
  // worker; any later call returns at once but would push calls above 1.
  auto result = engage({}, [&, go](const Event&) {
    if (++calls > 1) return;
    entered.set_value();
    go.wait();
    lock.reset();  // on the worker: the handle is let go, the slice runs on
  });
  ASSERT_TRUE(result);
  // Moved into the optional before any key is pressed, so the callback has a lock to reset.
  lock.emplace(std::move(*result));
  world->key_down(0);
  // Waiting for entry makes sure keys 1 and 2 arrive while key 0 is still being handled.
  entered.get_future().wait();
  world->key_down(1);
  world->key_down(2);
  // Both now wait in the tap's queue behind the first, to be handled in the same slice.
  go_on.set_value();
  ASSERT_TRUE(world->wait_settled());
  // The owner saw only key 0; keys 1 and 2 went on to the applications unchanged after the
  // release.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(world->delivered(),
            (std::vector<TapEvent>{{EventType::KeyDown, 1, false, 0}, {EventType::KeyDown, 2, false, 0}}));
  // The tap being marked invalid follows the release, so the test waits for it.
  EXPECT_TRUE(world->wait_until([](const auto& taps) { return !taps[0].valid; }));
}

TEST_F(Engine, TapFailuresAndTheirTexts) {
  Owner owner;
  // A refused tap is reported as a permission problem whose advice names both system settings.
  world->refuse_taps(true);
  EXPECT_EQ(
      engage_all(owner).error(),
      Error::permission_denied("macOS refused the event tap (check Accessibility and Input Monitoring)"));
  world->refuse_taps(false);
  // Here the tap is made but its run loop source fails, and the engine must remove the tap again:
  // no live tap remains.
  world->fail_run_loop_sources(true);
  EXPECT_EQ(engage_all(owner).error(), Error::failed("could not create a run loop source"));
  EXPECT_EQ(world->live_taps(), 0u);
  world->fail_run_loop_sources(false);

  // Secure keyboard entry is checked before any tap is made, as the single recorded tap at the end
  // shows.
  world->set_secure_input(true);
  EXPECT_EQ(
      engage_all(owner).error(),
      Error::failed("another app has secure keyboard entry on (a password field, or a terminal's Secure "
                    "Keyboard Entry). Close it or switch it off, then try again"));
  // Accessibility is asked before secure keyboard entry.
  world->set_trusted(false);
  EXPECT_EQ(engage_all(owner).error(), Error::permission_denied("Accessibility access is not allowed"));
  EXPECT_EQ(world->taps().size(), 1u);  // only the one whose source failed was ever made
}

TEST_F(Engine, ATapMadeAfterTheWaitIsRemovedBeforeItsFirstSlice) {
  auto clock = std::make_shared<platform::ManualClock>(fresh_start());
  platform::ScopedClock scoped(clock);
  // Tap creation in the simulated world completes only after 4 s of clock time.
  world->delay_creation(4s);
  // A key pressed the moment the late tap is on waits for a slice that never comes.
  world->on_tap_enabled([this](const platform::sim::TapInfo&) { world->key_down(0); });
  std::atomic<int> calls{0};
  // engage runs on another thread because it blocks until the worker reports or its start wait
  // runs out.
  auto engaging = std::async(std::launch::async, [&] { return engage({}, [&](const Event&) { ++calls; }); });
  // The caller waits for the report, the worker for its tap.
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 2 && world->creations_waiting() == 1; }));
  // 3500 ms passes the engine's start wait but not the 4 s creation delay, so engage gives up
  // first.
  clock->advance(3500ms);
  auto result = engaging.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::failed("the event tap did not start in time"));
  // The last second completes creation; the late tap then fires on_tap_enabled, which presses key
  // 0.
  clock->advance(1s);
  ASSERT_TRUE(world->wait_until([](const auto& taps) { return taps.size() == 1 && !taps[0].valid; }));
  ASSERT_TRUE(world->wait_settled());
  // No callbacks: the late tap was removed before its run loop handled anything, so key 0 went
  // through to the applications and the owner was never called.
  EXPECT_EQ(world->taps()[0].callbacks, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(world->delivered(), (std::vector<TapEvent>{{EventType::KeyDown, 0, false, 0}}));
}

TEST(EngineNative, WithoutADisplayTheTapIsRefusedWithItsMessage) {
  HelperRoot root;
  // Never the developer's own display: this would take the real keyboard.
  lumarel::testing::NoDisplay no_display;
  // The native event system is used only under NoDisplay, so its real refusal text is tested
  // without a live display.
  platform::ScopedEventSystem native(platform::make_native_event_system());
  auto result = keylock::engage({}, [](const Event&) {});
  ASSERT_FALSE(result);
  // The X11 layer's own words, naming what is missing on this system.
  EXPECT_EQ(
      result.error().display(),
      "There is no X display to lock the keyboard on. Start Lumarel in your desktop session, or install the "
      "keyboard helper from the panel.");
}

TEST_F(Engine, TheHelperDecidesBeforeTheTap) {
  root.set_open_exit(1);  // the user side gives no answer
  // Three engages in turn: a denied status, a granted status with 6 as its third argument, and a
  // granted status followed by a busy reply to the lock; each maps to its own error below.
  ScriptedDaemon daemon(
      root, Json::array({
                {expect("status"), send(daemon_status("denied"))},
                {expect("status"), send(daemon_status("granted", Json::array(), 6))},
                {expect("status"), send(daemon_status("granted"))},
                {expect("lock"),
                 send({{"code", "busy"}, {"error", "the keyboard is already locked"}, {"ok", false}})},
            }));
  Owner owner;
  EXPECT_EQ(
      engage_all(owner).error(),
      Error::permission_denied(
          "switch on Lumarel Keyboard Helper in System Settings → Privacy & Security → Input Monitoring"));
  EXPECT_EQ(engage_all(owner).error(),
            Error::failed("the keyboard helper needs an update (press Update helper)"));
  EXPECT_EQ(engage_all(owner).error(), Error::failed("the keyboard is already locked"));
  // The helper's answer stands even when it refuses: the engine makes no tap as a fallback.
  EXPECT_TRUE(world->taps().empty());
}

TEST_F(Engine, AReadyHelperTakesTheKeyboardsWithoutThePseudoId) {
  // The first lock is answered with a locked event and then a key event labelled "Esc", which the
  // reader forwards to the owner as a key.
  ScriptedDaemon daemon(root, Json::array({
                                  {expect("status"), send(daemon_status("granted"))},
                                  {expect("lock"), send({{"event", "locked"}, {"ok", true}}),
                                   send({{"event", "key"}, {"label", "Esc"}})},
                                  {expect("status"), send(daemon_status("granted"))},
                                  {expect("lock"), send({{"event", "locked"}, {"ok", true}})},
                              }));
  Owner owner;
  {
    auto lock = engage({"all"}, owner.callback());
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_TRUE(lock->is_helper_form());
    // The key arrives through the helper connection after engage returns, hence eventually.
    ASSERT_TRUE(eventually([&] { return owner.items().size() == 1; }));
  }
  EXPECT_EQ(owner.items(), std::vector<Event>{Event::key("Esc")});
  // Duplicate "all" entries and a repeated device id: "all" is dropped each time, while "hid:a" is
  // kept both times.
  auto second = engage({"all", "hid:a", "all", "hid:a"}, owner.callback());
  ASSERT_TRUE(second);
  // Both lock requests carry the ids with "all" removed: an empty list first, then the two "hid:a"
  // entries in order.
  EXPECT_EQ(daemon.requests(1)[0], Json::parse(R"({"cmd":"lock","devices":[]})"));
  EXPECT_EQ(daemon.requests(3)[0], Json::parse(R"({"cmd":"lock","devices":["hid:a","hid:a"]})"));
  EXPECT_TRUE(world->taps().empty());
}

// ---- the cleaning watch ----

class Watch : public Engine {
 protected:
  // Incremented by the cleaning callback and read by the test; atomic so the two sides may be on
  // different threads.
  std::atomic<int> cleanings{0};
  // Starts a watch whose callback only counts; the result holds either a Monitor or the error the
  // tests compare.
  Result<Monitor> start() {
    return keylock::monitor([this] { ++cleanings; });
  }
};

// Where the event system has words of its own for a refusal (no display, a Wayland session,
// another program holding the keyboard), the user reads those and not the generic ones.
TEST_F(Engine, RefusalsAreInTheEventSystemsOwnWords) {
  const std::string own =
      "On Wayland the keyboard can only be locked by the keyboard helper. Install it from the panel.";
  struct Case {
    const char* what;
    bool trusted;
    bool refuse_taps;
    std::optional<std::string> words;
    Error expected;
  };
  // The event system's own words win over both the trust check and a refused tap; only without
  // them does the generic Accessibility text appear.
  const std::vector<Case> cases = {
      {"untrusted, own words", false, false, own, Error::failed(own)},
      {"tap refused, own words", true, true, own, Error::failed(own)},
      {"untrusted, no words", false, false, std::nullopt,
       Error::permission_denied("Accessibility access is not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world->set_trusted(c.trusted);
    world->refuse_taps(c.refuse_taps);
    // The text is registered for the default, locking tap options; the watch below registers its
    // own for listen-only taps.
    world->set_refusal_text(platform::TapOptions::Default, c.words);
    Owner owner;
    auto lock = engage_all(owner);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), c.expected);
  }
  const std::string watch_words = "On Wayland cleaning can only be detected by the keyboard helper.";
  // Without listen access the watch fails with the text registered for listen-only taps.
  world->set_listen_access(false);
  world->set_refusal_text(platform::TapOptions::ListenOnly, watch_words);
  auto watched = keylock::monitor([] {});
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), Error::failed(watch_words));
}

TEST_F(Watch, WithoutHelperAndListenAccessInputMonitoringIsNotAllowed) {
  // No daemon yet and no listen access: the generic Input Monitoring error.
  EXPECT_EQ(start().error(), Error::permission_denied("Input Monitoring is not allowed"));
  ScriptedDaemon daemon(
      root,
      Json::array({
          {expect("watch"), send({{"code", "permission"},
                                  {"error", "the keyboard helper isn't allowed in Input Monitoring yet"},
                                  {"ok", false}})},
      }));
  // The daemon's own refusal is not what the user sees.
  EXPECT_EQ(start().error(), Error::permission_denied("Input Monitoring is not allowed"));
  // The watch request did reach the daemon, even though its refusal text was not passed on.
  EXPECT_TRUE(daemon.all_expected());
}

TEST_F(Watch, NineDifferentKeysWithinHalfASecondAreCleaningOnce) {
  auto clock = std::make_shared<platform::ManualClock>(fresh_start());
  platform::ScopedClock scoped(clock);
  // Listen access lets the engine start its own listening tap when no helper answers.
  world->set_listen_access(true);
  auto monitor = start();
  ASSERT_TRUE(monitor) << monitor.error().display();
  EXPECT_FALSE(monitor->is_helper_form());
  EXPECT_TRUE(monitor->alive());
  // A watch taps at the session with listen-only options and a smaller mask than the lock's tap.
  const auto tap = world->taps().at(0);
  EXPECT_EQ(tap.location, platform::TapLocation::Session);
  EXPECT_EQ(tap.options, platform::TapOptions::ListenOnly);
  EXPECT_EQ(tap.mask, 0xC00u);

  // Eight distinct keys, each with a repeat and a key up; only the downs count as presses, so
  // eight is one short of a detection.
  for (int key = 0; key < 8; ++key) {
    world->key_down(key);
    world->key_down(key, 0, true);  // repeats are no new presses
    world->key_up(key);
  }
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(cleanings, 0);
  // 400 ms later all nine presses still fall within half a second; key 8 is the ninth distinct key
  // and triggers the detection.
  clock->advance(400ms);
  world->key_down(8);
  world->key_up(8);
  for (int key = 20; key < 28; ++key) {  // right after a detection the count starts afresh
    world->key_down(key);
    world->key_up(key);
  }
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(cleanings, 1);
  // Eight keys times down, repeat and up make 24, key 8 adds 2 and keys 20 to 27 add 16: 42
  // events, all delivered.
  EXPECT_EQ(world->delivered().size(), 8u * 3 + 2 + 16);  // a listener swallows nothing
  monitor->stop();
  EXPECT_FALSE(monitor->alive());
  // stop removed the listening tap.
  EXPECT_EQ(world->live_taps(), 0u);
}

TEST_F(Watch, ListenerFailuresAndTheirTexts) {
  // Untrusted but with listen access, the watch still tries its listening tap, so a refused tap
  // gets the watch's own text.
  world->set_trusted(false);
  world->set_listen_access(true);
  world->refuse_taps(true);
  EXPECT_EQ(start().error(), Error::permission_denied("macOS refused to let Lumarel watch key presses"));
  world->refuse_taps(false);
  world->fail_run_loop_sources(true);
  EXPECT_EQ(start().error(), Error::failed("could not create a run loop source"));
}

TEST_F(Watch, AHelperWatchIsPreferred) {
  // The daemon confirms the watch, sends one cleaning event, then closes the connection, which
  // ends the helper watch.
  ScriptedDaemon daemon(root, Json::array({
                                  {expect("watch"), send({{"event", "watching"}, {"ok", true}}),
                                   send({{"event", "cleaning"}}), close_connection()},
                              }));
  auto monitor = start();
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->is_helper_form());
  // alive() turns false once the reader sees the connection close.
  EXPECT_TRUE(eventually([&] { return !monitor->alive(); }));
  EXPECT_EQ(cleanings, 1);
  EXPECT_TRUE(world->taps().empty());
}

TEST(Callbacks, AfterReleaseEventsPassWithoutTheOwner) {
  // stop is already true, so both states look as they do after a release.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> calls{0};
  macos::TapState tap;
  tap.callback = std::make_shared<const EventCallback>([&](const Event&) { ++calls; });
  tap.stop = stop;
  macos::MonitorState monitor;
  monitor.callback = std::make_shared<const CleaningCallback>([&] { ++calls; });
  monitor.stop = stop;
  for (int key = 0; key < 12; ++key) {
    const TapEvent down{EventType::KeyDown, key, false, kControlOption};
    // With stop set, each callback returns the event unchanged so it passes on, and neither owner
    // callback runs.
    EXPECT_EQ(macos::tap_callback(down, tap), down);
    EXPECT_EQ(macos::monitor_callback(down, monitor), down);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(tap.swallowed, 0u);
}

// ---- snapshot and secure keyboard entry ----

TEST(SecureInputParsing, IoregAndPsOutputs) {
  struct PidCase {
    std::string output;
    std::optional<std::string> pid;
  };
  // The first quoted key followed directly by = and digits wins. Letters instead of digits, spaces
  // around =, or an unquoted key give no pid, while non-text bytes around a valid entry do not
  // hinder the match.
  const std::vector<PidCase> pids = {
      {"+-o Root  <class IORegistryEntry>\n  |   \"kCGSSessionSecureInputPID\"=412\n", "412"},
      {"\"kCGSSessionSecureInputPID\"=87,\"kCGSSessionSecureInputPID\"=9", "87"},
      {"\"kCGSSessionSecureInputPID\"=abc", std::nullopt},
      {"\"kCGSSessionSecureInputPID\" = 5", std::nullopt},
      {"kCGSSessionSecureInputPID=5", std::nullopt},
      {"\xff\xfe\"kCGSSessionSecureInputPID\"=33\xff", "33"},
      {"", std::nullopt},
  };
  for (const auto& c : pids) EXPECT_EQ(macos::secure_input_pid(c.output), c.pid) << c.output;

  struct NameCase {
    std::string output;
    std::string name;
  };
  // The last path component of the ps output, trimmed. Empty output, blank output, or a path
  // ending in a slash fall back to "another app", and an invalid byte becomes the Unicode
  // replacement character.
  const std::vector<NameCase> names = {
      {"/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal\n", "Terminal"},
      {"  loginwindow  \n", "loginwindow"},
      {"", "another app"},
      {" \n", "another app"},
      {"/usr/bin/\n", "another app"},
      {"Bad\xffName\n", "Bad\xEF\xBF\xBDName"},
  };
  for (const auto& c : names) EXPECT_EQ(macos::holder_name(c.output), c.name) << c.output;
}

class Reading : public Engine {
 protected:
  // A stand-in ioreg that prints what the test wants.
  void ioreg_prints(const std::string& text) {
    // Copies the current paths and points ioreg at a script in the root, while ps stays the
    // system's own.
    platform::Paths p = root.paths();
    p.ioreg = (root.root() / "ioreg").string();
    write_file(root.root() / "ioreg-out", text);
    // The script exits 3 unless called with exactly -l -w 0 -d 1, which checks the arguments the
    // engine passes; otherwise it prints the prepared output.
    write_file(p.ioreg, "#!/bin/sh\n[ \"$*\" = '-l -w 0 -d 1' ] || exit 3\ncat '" +
                            (root.root() / "ioreg-out").string() + "'\n");
    fs::permissions(p.ioreg, fs::perms::owner_all);
    p.ps = "/bin/ps";
    // emplace replaces any earlier ScopedPaths, so a second call takes effect.
    scoped_paths.emplace(p);
  }
  std::optional<platform::ScopedPaths> scoped_paths;
};

TEST_F(Reading, SecureInputHolderIsARealProcessNamedByPs) {
  pid_t child;
  std::string program = "/bin/sleep";
  std::string seconds = "60";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  // A real child process whose pid the ioreg output names, so ps can name it "sleep".
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  ioreg_prints("| \"IOConsoleUsers\" = ({\"kCGSSessionSecureInputPID\"=" + std::to_string(child) +
               ",\"x\"=1})\n");

  world->set_secure_input(false);
  // With secure input off there is no holder, even though ioreg lists a pid.
  EXPECT_EQ(macos::secure_input_holder(), std::nullopt);
  world->set_secure_input(true);
  EXPECT_EQ(macos::secure_input_holder(), "sleep");
  const auto snap = keylock::snapshot(false);
  EXPECT_EQ(snap.secure_input_holder, "sleep");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  ioreg_prints("nothing of interest\n");
  // Secure input is on but the output has no pid, so the holder is unnamed.
  EXPECT_EQ(macos::secure_input_holder(), "another app");
  platform::Paths no_ioreg = root.paths();
  no_ioreg.ioreg = (root.root() / "no-ioreg").string();
  scoped_paths.emplace(no_ioreg);
  // A missing ioreg program gives no holder at all.
  EXPECT_EQ(macos::secure_input_holder(), std::nullopt);
}

TEST_F(Reading, OnlyAShownReportOrALockStartProbesThoroughly) {
  using platform::SecureProbe;
  ioreg_prints("nothing of interest\n");
  // A holder that only a thorough probe finds.
  world->set_hidden_secure_input(true);  // a holder that only a thorough probe finds
  struct Case {
    const char* what;
    bool shown;
    std::optional<std::string> holder;
    SecureProbe probe;
  };
  for (const Case& c : {Case{"in the background", false, std::nullopt, SecureProbe::Quiet},
                        Case{"while shown", true, "another app", SecureProbe::Thorough}}) {
    SCOPED_TRACE(c.what);
    platform::set_secure_input_shown(c.shown);
    EXPECT_EQ(keylock::snapshot(false).secure_input_holder, c.holder);
    EXPECT_EQ(world->secure_probes().back(), c.probe);
  }
  platform::set_secure_input_shown(false);
  // A lock start takes the keyboard anyway: it may look thoroughly, and finds the holder.
  Owner owner;
  EXPECT_EQ(
      engage_all(owner).error(),
      Error::failed("another app has secure keyboard entry on (a password field, or a terminal's Secure "
                    "Keyboard Entry). Close it or switch it off, then try again"));
  // The lock start probed thoroughly, though the report is no longer shown.
  EXPECT_EQ(world->secure_probes().back(), SecureProbe::Thorough);
}

TEST_F(Reading, WithoutHelperOnlyThePseudoKeyboardAndThePermissionsOfTheApp) {
  world->set_trusted(false);
  world->set_listen_access(true);
  // Untrusted with listen access and no helper: the only keyboard is the pseudo one, accessibility
  // and input devices are denied, and input monitoring is granted.
  const auto snap = keylock::snapshot(false);
  EXPECT_EQ(snap.keyboards, std::vector<Keyboard>{Keyboard::all()});
  EXPECT_EQ(snap.permissions,
            (Permissions{Access::Denied, Access::Granted, Access::Denied, HelperState::Missing}));
  EXPECT_EQ(snap.secure_input_holder, std::nullopt);  // nobody holds it
}

// inputDevices says whether this session can lock the keyboard at all: by the application's own
// lock (where the system trusts it) or by a ready helper.
TEST_F(Reading, InputDevicesTellWhetherAnythingCanLockTheKeyboard) {
  struct Case {
    const char* what;
    bool trusted;
    bool helper_ready;
    Access accessibility;
    Access input_devices;
  };
  // input_devices is granted when either trust or a ready helper is there; accessibility and input
  // monitoring both follow trust, because listen access is set along with it.
  const std::vector<Case> cases = {
      {"own lock, no helper", true, false, Access::Granted, Access::Granted},
      {"neither", false, false, Access::Denied, Access::Denied},
      {"helper only", false, true, Access::Denied, Access::Granted},
      {"both", true, true, Access::Granted, Access::Granted},
  };
  // The cases without a helper come first; the daemon starts for the others, one status each.
  std::optional<ScriptedDaemon> daemon;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The daemon starts once, at the first helper-ready case, scripted with one status per
    // helper-ready case, two here.
    if (c.helper_ready && !daemon) {
      Json script = Json::array();
      for (const auto& d : cases) {
        if (d.helper_ready) script.push_back({expect("status"), send(daemon_status("granted"))});
      }
      daemon.emplace(root, script);
    }
    world->set_trusted(c.trusted);
    world->set_listen_access(c.trusted);
    const auto snap = keylock::snapshot(false);
    EXPECT_EQ(snap.permissions.helper, c.helper_ready ? HelperState::Ready : HelperState::Missing);
    EXPECT_EQ(snap.permissions.accessibility, c.accessibility);
    EXPECT_EQ(snap.permissions.input_monitoring, c.accessibility);
    EXPECT_EQ(snap.permissions.input_devices, c.input_devices);
  }
}

TEST_F(Reading, AReadyHelperListsItsKeyboardsAndSkipsSecureInput) {
  // ioreg names pid 1 and secure input is on, yet a ready helper skips the secure input check.
  ioreg_prints("\"kCGSSessionSecureInputPID\"=1\n");
  world->set_secure_input(true);
  ScriptedDaemon daemon(
      root,
      Json::array({
          {expect("status"),
           send(daemon_status("granted", Json::array({{{"id", "hid:1"}, {"kind", "usb"}, {"name", "K"}}})))},
          {expect("status"), send(daemon_status("granted"))},
      }));
  auto snap = keylock::snapshot(false);
  EXPECT_EQ(snap.keyboards, (std::vector<Keyboard>{{"hid:1", "K", KeyboardKind::Usb}}));
  EXPECT_EQ(snap.permissions.helper, HelperState::Ready);
  EXPECT_EQ(snap.secure_input_holder, std::nullopt);
  // The second status lists no keyboards, so the snapshot falls back to the pseudo keyboard.
  snap = keylock::snapshot(false);
  EXPECT_EQ(snap.keyboards, std::vector<Keyboard>{Keyboard::all()});
  EXPECT_EQ(snap.permissions.helper, HelperState::Ready);
}

TEST_F(Engine, PermissionRequestsReachTheSystem) {
  world->set_trusted(false);
  // One call prompts for trust once and asks for listen access once.
  request_permissions();
  EXPECT_EQ(world->trust_prompts(), 1);
  EXPECT_EQ(world->listen_requests(), 1);
  // Listen access is granted only after the world is told to grant it on request.
  EXPECT_FALSE(request_listen_access());
  world->set_grant_listen_on_request(true);
  EXPECT_TRUE(request_listen_access());
  open_helper_settings();
  request_helper_access();
  // Both helper calls are recorded as open calls; the second one ends with the request flag.
  const auto calls = root.open_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].back(), "--keyhelper-request-access");
}

}  // namespace
}  // namespace keylock
