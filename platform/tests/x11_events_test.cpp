// The X11 event taps against a real X server (Xvfb), with keys typed by xdotool.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "lumarel/testing/env.hpp"
#include "lumarel/testing/x11.hpp"
#include "platform/clock.hpp"
#include "platform/events.hpp"

namespace {

using namespace lumarel::testing::x11;
using lumarel::testing::eventually;
using platform::EventType;
using platform::SecureProbe;
using platform::TapEvent;
using platform::TapOptions;
namespace flags = platform::event_flags;

constexpr platform::EventMask kTapMask = 0x1C00;     // key down, key up, flags changed
constexpr platform::EventMask kMonitorMask = 0xC00;  // key down, key up

std::vector<TapEvent> of_type(const std::vector<TapEvent>& events, EventType type) {
  std::vector<TapEvent> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const auto& e) { return e.type == type; });
  return out;
}

std::vector<std::int64_t> codes(const std::vector<TapEvent>& events) {
  std::vector<std::int64_t> out;
  for (const auto& e : events) out.push_back(e.key_code);
  return out;
}

class X11Taps : public ::testing::Test {
 protected:
  XServer server;
};

TEST_F(X11Taps, ActiveTapTakesEveryKeyFromTheFocusedClientAndGivesThemBackOnRelease) {
  FocusClient focus;
  ASSERT_TRUE(xdotool({"key", "q"}));
  ASSERT_TRUE(focus.wait_for_presses(1));

  TapRecorder rec;
  ServedTap tap(TapOptions::Default, kTapMask, rec.callback());
  ASSERT_TRUE(tap);
  ASSERT_TRUE(xdotool({"key", "h", "i", "space", "Return"}));
  ASSERT_TRUE(rec.wait_for(8));
  const auto events = rec.items();
  EXPECT_EQ(codes(of_type(events, EventType::KeyDown)), (std::vector<std::int64_t>{4, 34, 49, 36}));
  EXPECT_EQ(codes(of_type(events, EventType::KeyUp)), (std::vector<std::int64_t>{4, 34, 49, 36}));
  EXPECT_EQ(events[0], (TapEvent{EventType::KeyDown, 4, false, 0}));
  EXPECT_EQ(events[1], (TapEvent{EventType::KeyUp, 4, false, 0}));

  // Disabled, the tap lets go of the keyboard; enabled, it takes it again.
  tap.tap->enable(false);
  ASSERT_TRUE(xdotool({"key", "w"}));
  ASSERT_TRUE(focus.wait_for_presses(2));
  tap.tap->enable(true);
  ASSERT_TRUE(xdotool({"key", "e"}));
  ASSERT_TRUE(rec.wait_for(10));
  EXPECT_EQ(rec.items()[8].key_code, 14);

  tap.release();
  ASSERT_TRUE(xdotool({"key", "r"}));
  ASSERT_TRUE(focus.wait_for_presses(3));
  EXPECT_EQ(focus.presses(), (std::vector<std::string>{"q", "w", "r"}));
  EXPECT_EQ(rec.items().size(), 10u);
}

TEST_F(X11Taps, CodesFollowTheKeysPositionWhateverTheLayout) {
  struct Case {
    const char* layout;
    const char* keysym;
    std::int64_t code;
  };
  // German swaps Y and Z; French moves A to the Q key and Q to the A key.
  const Case cases[] = {
      {"us", "z", 6}, {"us", "y", 16}, {"de", "z", 16}, {"de", "y", 6}, {"fr", "a", 12}, {"fr", "q", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.keysym);
    ASSERT_TRUE(set_layout(c.layout));
    TapRecorder rec;
    ServedTap tap(TapOptions::Default, kTapMask, rec.callback());
    ASSERT_TRUE(tap);
    ASSERT_TRUE(xdotool({"key", c.keysym}));
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.items()[0], (TapEvent{EventType::KeyDown, c.code, false, 0}));
  }
}

TEST_F(X11Taps, ModifierKeysAreFlagChangesAndTheirStateRidesOnKeys) {
  TapRecorder rec;
  ServedTap tap(TapOptions::Default, kTapMask, rec.callback());
  ASSERT_TRUE(tap);
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+u", "shift+a", "super+c", "Caps_Lock"}));
  const auto downs_seen = [](std::size_t n) {
    return
        [n](const std::vector<TapEvent>& events) { return of_type(events, EventType::KeyDown).size() >= n; };
  };
  ASSERT_TRUE(rec.wait_until(downs_seen(3)));
  // Caps Lock's press and release come after the last key down.
  ASSERT_TRUE(rec.wait_until([](const auto& events) {
    return std::count_if(events.begin(), events.end(), [](const TapEvent& e) { return e.key_code == 57; }) >=
           2;
  }));
  const auto events = rec.items();
  const auto downs = of_type(events, EventType::KeyDown);
  EXPECT_EQ(downs[0], (TapEvent{EventType::KeyDown, 32, false, flags::kControl | flags::kAlternate}));
  EXPECT_EQ(downs[1], (TapEvent{EventType::KeyDown, 0, false, flags::kShift}));
  EXPECT_EQ(downs[2], (TapEvent{EventType::KeyDown, 8, false, flags::kCommand}));

  const auto changes = of_type(events, EventType::FlagsChanged);
  ASSERT_EQ(changes.size(), 10u);
  // Control then Alt go down, then come up; the flags are those after the change.
  EXPECT_EQ(changes[0], (TapEvent{EventType::FlagsChanged, 59, false, flags::kControl}));
  EXPECT_EQ(changes[1], (TapEvent{EventType::FlagsChanged, 58, false, flags::kControl | flags::kAlternate}));
  EXPECT_EQ(changes[2].key_code + changes[3].key_code, 59 + 58);
  EXPECT_EQ(changes[3].flags, 0u);
  EXPECT_EQ(changes[4], (TapEvent{EventType::FlagsChanged, 56, false, flags::kShift}));
  EXPECT_EQ(changes[6], (TapEvent{EventType::FlagsChanged, 55, false, flags::kCommand}));
  EXPECT_EQ(changes[8], (TapEvent{EventType::FlagsChanged, 57, false, flags::kAlphaShift}));
  EXPECT_EQ(of_type(events, EventType::KeyUp).size(), 3u);
}

TEST_F(X11Taps, AltGrIsTheRightAltKeyWhereItIsLevelThreeShift) {
  // On German keys the right Alt key is AltGr, a modifier of its own.
  ASSERT_TRUE(set_layout("de"));
  TapRecorder rec;
  ServedTap tap(TapOptions::Default, kTapMask, rec.callback());
  ASSERT_TRUE(tap);
  ASSERT_TRUE(xdotool({"key", "ctrl+ISO_Level3_Shift+u"}));
  ASSERT_TRUE(rec.wait_for(6));
  const auto events = rec.items();
  // xdotool presses the first key that gives Level 3 Shift, which may be a key without a place.
  EXPECT_EQ(events[1].type, EventType::FlagsChanged);
  EXPECT_EQ(events[1].flags, flags::kControl | flags::kAlternate);
  EXPECT_EQ(events[2], (TapEvent{EventType::KeyDown, 32, false, flags::kControl | flags::kAlternate}));
}

TEST_F(X11Taps, AHeldKeyRepeatsAndEachRepeatIsMarked) {
  TapRecorder rec;
  ServedTap tap(TapOptions::Default, kTapMask, rec.callback());
  ASSERT_TRUE(tap);
  // The server repeats a held key after its repeat delay (660 ms by default).
  ASSERT_TRUE(xdotool({"keydown", "d", "sleep", "1.5", "keyup", "d"}));
  ASSERT_TRUE(rec.wait_until([](const auto& events) { return !of_type(events, EventType::KeyUp).empty(); }));
  const auto events = rec.items();
  const auto downs = of_type(events, EventType::KeyDown);
  ASSERT_GE(downs.size(), 2u);
  EXPECT_FALSE(downs[0].autorepeat);
  EXPECT_TRUE(std::all_of(downs.begin() + 1, downs.end(),
                          [](const TapEvent& e) { return e.autorepeat && e.key_code == 2; }));
  // One release, after the last repeat.
  EXPECT_EQ(of_type(events, EventType::KeyUp).size(), 1u);
  EXPECT_EQ(events.back().type, EventType::KeyUp);

  // A new press after the release is not a repeat.
  ASSERT_TRUE(xdotool({"key", "d"}));
  ASSERT_TRUE(rec.wait_for(events.size() + 2));
  EXPECT_FALSE(rec.items()[events.size()].autorepeat);
}

TEST_F(X11Taps, ListenOnlyTapSeesKeysWhileTheFocusedClientStillGetsThem) {
  FocusClient focus;
  TapRecorder rec;
  ServedTap tap(TapOptions::ListenOnly, kMonitorMask, rec.callback());
  ASSERT_TRUE(tap);
  ASSERT_TRUE(xdotool({"key", "a", "shift+s", "d"}));
  ASSERT_TRUE(rec.wait_for(6));
  ASSERT_TRUE(focus.wait_for_presses(4));
  const auto events = rec.items();
  // Shift is a flags change, outside the mask.
  EXPECT_EQ(codes(events), (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(events[2], (TapEvent{EventType::KeyDown, 1, false, flags::kShift}));
  EXPECT_EQ(focus.presses(), (std::vector<std::string>{"a", "Shift_L", "s", "d"}));

  // Raw events come from the keyboard itself, which sends no repeats: a held key is one press.
  ASSERT_TRUE(xdotool({"keydown", "f", "sleep", "1.5", "keyup", "f"}));
  ASSERT_TRUE(rec.wait_until([](const auto& events) {
    return !events.empty() && events.back().type == EventType::KeyUp && events.back().key_code == 3;
  }));
  EXPECT_EQ(codes(rec.items()), (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST_F(X11Taps, AnotherClientsGrabIsSecureInputAndIsNotFoughtOver) {
  auto events = platform::event_system();
  EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Thorough));
  {
    Grabber grabber;
    ASSERT_TRUE(grabber.grabbed());
    EXPECT_TRUE(events->secure_event_input_enabled(SecureProbe::Thorough));
    // A grab nobody announces is found only by trying to grab.
    EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Quiet));
    TapRecorder rec;
    ServedTap refused(TapOptions::Default, kTapMask, rec.callback());
    EXPECT_FALSE(refused.tap);
    // The grab stays where it was.
    ASSERT_TRUE(xdotool({"key", "k"}));
    EXPECT_EQ(grabber.presses(), 1);
    EXPECT_TRUE(events->secure_event_input_enabled(SecureProbe::Thorough));

    // Watching needs no grab and goes on during another's.
    TapRecorder watched;
    ServedTap listener(TapOptions::ListenOnly, kMonitorMask, watched.callback());
    ASSERT_TRUE(listener);
    ASSERT_TRUE(xdotool({"key", "l"}));
    ASSERT_TRUE(watched.wait_for(2));
    EXPECT_EQ(watched.items()[0].key_code, 37);

    grabber.release();
    EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Thorough));
  }
  // Our own tap's grab is not someone else's.
  TapRecorder rec;
  ServedTap tap(TapOptions::Default, kTapMask, rec.callback());
  ASSERT_TRUE(tap);
  EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Thorough));
  tap.release();
  Grabber after;
  EXPECT_TRUE(after.grabbed());
}

TEST_F(X11Taps, ARunningScreenSaverIsSecureInputToEveryProbe) {
  auto events = platform::event_system();
  ScreenSaver saver;
  for (bool on : {true, false}) {
    saver.set(on);
    for (auto probe : {SecureProbe::Quiet, SecureProbe::Thorough}) {
      SCOPED_TRACE(std::string(on ? "saver on, " : "saver off, ") +
                   (probe == SecureProbe::Quiet ? "quiet" : "thorough"));
      EXPECT_EQ(events->secure_event_input_enabled(probe), on);
    }
  }
}

TEST_F(X11Taps, AQuietProbeTakesTheScreenSaverFromItsEventsWithoutWaitingForTheServer) {
  auto events = platform::event_system();
  ScreenSaver saver;
  EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Quiet));  // connected, saver off
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "saver on" : "saver off");
    saver.set(on);
    // While another client holds the server, a probe that asked it anything would wait.
    XGrabServer(grabber);
    XSync(grabber, False);
    auto quiet = std::async(std::launch::async,
                            [&] { return events->secure_event_input_enabled(SecureProbe::Quiet); });
    const bool answered = quiet.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    XUngrabServer(grabber);
    XSync(grabber, False);
    EXPECT_TRUE(answered) << "the quiet probe waited for the server";
    EXPECT_EQ(quiet.get(), on);
  }
  XCloseDisplay(grabber);
}

TEST_F(X11Taps, OnlyTheThoroughProbeMovesTheFocus) {
  FocusClient focus;
  auto events = platform::event_system();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Quiet));
  EXPECT_EQ(focus.focus_changes(), 0);
  EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Thorough));
  // The probe's grab and ungrab: the focused client is told it left and came back.
  EXPECT_GE(focus.focus_changes(), 2);
}

TEST_F(X11Taps, TheSecureInputProbeTakesNoKeyFromTheFocusedClient) {
  FocusClient focus;
  auto events = platform::event_system();
  // Keys typed while probes run all arrive.
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) (void)events->secure_event_input_enabled(SecureProbe::Thorough);
  });
  ASSERT_TRUE(xdotool({"type", "--delay", "5", "probeprobeprobe"}));
  done = true;
  prober.join();
  ASSERT_TRUE(focus.wait_for_presses(15));
  std::string typed;
  for (const auto& p : focus.presses()) typed += p;
  EXPECT_EQ(typed, "probeprobeprobe");
}

// The escape chord ends a lock while its keys are still down.
class X11ChordHeld : public X11Taps {
 protected:
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped_clock{clock};
  FocusClient focus;
  TapRecorder rec;
  ServedTap tap{TapOptions::Default, kTapMask, rec.callback()};

  void SetUp() override {
    ASSERT_TRUE(tap);
    ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+u"}));
    ASSERT_TRUE(rec.wait_until([](const auto& events) {
      return !events.empty() && events.back().type == EventType::KeyDown && events.back().key_code == 32;
    }));
  }
  void TearDown() override { (void)xdotool({"keyup", "ctrl+alt+u"}); }
};

TEST_F(X11ChordHeld, TheGrabEndsOnlyOnceTheKeysAreUpSoNoReleaseReachesTheFocusedClient) {
  auto released = std::async(std::launch::async, [&] { tap.release(); });
  // On manual time only the keys coming up can end the wait.
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(xdotool({"keyup", "ctrl+alt+u"}));
  released.get();
  ASSERT_TRUE(xdotool({"key", "x"}));
  ASSERT_TRUE(focus.wait_for_presses(1));
  EXPECT_EQ(focus.presses(), std::vector<std::string>{"x"});
  EXPECT_EQ(focus.releases(), std::vector<std::string>{"x"});
}

TEST_F(X11ChordHeld, KeysHeldPastTheBoundDoNotKeepTheKeyboard) {
  auto released = std::async(std::launch::async, [&] { tap.release(); });
  ASSERT_TRUE(eventually([&] { return clock->waiting() != 0; }));
  clock->advance(999ms);
  EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);
  clock->advance(1ms);
  released.get();
  Grabber after;
  EXPECT_TRUE(after.grabbed());
}

TEST_F(X11Taps, TheServerGoingAwayEndsTheTapsButNotTheProcess) {
  TapRecorder rec, watched;
  ServedTap tap(TapOptions::Default, kTapMask, rec.callback());
  ServedTap listener(TapOptions::ListenOnly, kMonitorMask, watched.callback());
  ASSERT_TRUE(tap);
  ASSERT_TRUE(listener);
  server.stop();
  // The loops notice the broken connections; the taps still release cleanly.
  tap.thread.run([] { return 0; });
  listener.thread.run([] { return 0; });
  EXPECT_FALSE(platform::event_system()->secure_event_input_enabled(SecureProbe::Thorough));
  tap.release();
  listener.release();
  EXPECT_TRUE(rec.items().empty());
}

// The reads that the system watch repeats every few seconds for the life of the program share one
// connection to the display: a new one each time costs the server a handshake and a dozen round
// trips.
TEST(X11Reads, RepeatedPermissionAndSecureEntryReadsShareOneConnection) {
  XServer server(XServer::Log::Connections);
  auto events = platform::event_system();
  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"trusted", [&] { EXPECT_TRUE(events->process_trusted()); }},
      {"listen access", [&] { EXPECT_TRUE(events->preflight_listen_event_access()); }},
      {"quiet probe", [&] { EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Quiet)); }},
      {"thorough probe", [&] { EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Thorough)); }},
      {"refusal", [&] { EXPECT_TRUE(events->tap_refusal(TapOptions::Default)); }},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [name, read] : reads) {
      SCOPED_TRACE(name + ", round " + std::to_string(round));
      read();
      EXPECT_EQ(server.connections_from(getpid()), 1);
    }
  }
  // Another client's grab is still found through the kept connection.
  {
    Grabber grabber;
    ASSERT_TRUE(grabber.grabbed());
    EXPECT_TRUE(events->secure_event_input_enabled(SecureProbe::Thorough));
  }
  EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Thorough));
  EXPECT_EQ(server.connections_from(getpid()), 2);  // the grabber's own
}

// A kept connection to a server that went away is not taken for a live one, and the server that
// follows it on the same display is asked at once.
TEST(X11Reads, AServerThatWentAwayIsNoticedAndItsSuccessorAsked) {
  auto events = platform::event_system();
  {
    XServer first;
    ASSERT_TRUE(events->process_trusted());
    first.stop();
    if (events->process_trusted()) {
      // Only right if another test's server took the display number meanwhile.
      Display* other = XOpenDisplay(first.display().c_str());
      ASSERT_NE(other, nullptr) << "a server that went away was taken for a live one";
      XCloseDisplay(other);
      GTEST_SKIP() << "another server took " << first.display() << " before the read";
    }
    EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Quiet));
  }
  XServer second;
  ScreenSaver saver;
  saver.set(true);
  EXPECT_TRUE(events->process_trusted());
  EXPECT_TRUE(events->preflight_listen_event_access());
  // A screen saver that came on before the connection is asked about, not waited for.
  EXPECT_TRUE(events->secure_event_input_enabled(SecureProbe::Quiet));
}

TEST(X11NoDisplay, TapsAreRefusedAndNothingIsLeftRunning) {
  lumarel::testing::NoWaylandSession no_wayland;
  const char* cases[] = {nullptr, ":"};  // no display at all; a display that does not exist
  for (const char* display : cases) {
    SCOPED_TRACE(display ? display : "(unset)");
    lumarel::testing::ScopedEnv display_env("DISPLAY",
                                            display ? std::optional<std::string>(display) : std::nullopt);
    auto events = platform::event_system();
    const int threads = thread_count();
    for (auto options : {TapOptions::Default, TapOptions::ListenOnly}) {
      EXPECT_EQ(events->create_tap(platform::TapLocation::Hid, platform::TapPlacement::HeadInsert, options,
                                   kTapMask, [](const TapEvent& e) { return e; }),
                nullptr);
    }
    EXPECT_FALSE(events->secure_event_input_enabled(SecureProbe::Thorough));
    // Nothing to lock or watch on: the checks say so, and the refusals say why.
    EXPECT_FALSE(events->process_trusted());
    EXPECT_FALSE(events->process_trusted_with_prompt(true));
    EXPECT_FALSE(events->preflight_listen_event_access());
    EXPECT_FALSE(events->request_listen_event_access());
    EXPECT_EQ(
        events->tap_refusal(TapOptions::Default),
        "There is no X display to lock the keyboard on. Start Lumarel in your desktop session, or install "
        "the keyboard helper from the panel.");
    EXPECT_EQ(
        events->tap_refusal(TapOptions::ListenOnly),
        "There is no X display to watch the keys on. Start Lumarel in your desktop session, or install the "
        "keyboard helper from the panel.");
    EXPECT_EQ(thread_count(), threads);
  }
}

}  // namespace
