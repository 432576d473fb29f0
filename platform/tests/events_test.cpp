/*
 * Tests for the event-tap layer, run mostly against a simulated event world and briefly against
 * the native system. Each simulated test sets the world's permissions, installs taps on a
 * LoopThread through install, and injects events. It then waits for the world to settle and checks
 * which events were swallowed, delivered, or seen by callbacks. A callback swallows an event by
 * returning nullopt and passes it on by returning an event. Tests that need a ManualClock scope it
 * before creating the world, so the world's timing runs on that clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "lumarel/testing/env.hpp"
#include "lumarel/testing/loop_thread.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/events.hpp"
#include "platform/runloop.hpp"
#include "platform/sim/events.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using lumarel::testing::LoopThread;
using lumarel::testing::Recorder;
using sim::EventWorld;

// Only key down and key up reach the taps; other types, such as FlagsChanged, pass straight
// through without a callback.
constexpr EventMask kKeys = event_mask_bit(EventType::KeyDown) | event_mask_bit(EventType::KeyUp);

// Both members are null when the tap is refused; the source alone is null when the tap exists but
// its run loop source could not be made.
struct Installed {
  std::unique_ptr<EventTap> tap;
  std::shared_ptr<Source> source;
};

// Creation and source registration run on the loop thread, so RunLoop::current() is that thread's
// loop and the tap's callbacks run there; a refused tap returns at once with no source.
Installed install(EventWorld& world, LoopThread& thread, TapLocation location, TapOptions options,
                  TapCallback callback, TapPlacement placement = TapPlacement::HeadInsert) {
  return thread.run([&] {
    Installed in;
    in.tap = world.create_tap(location, placement, options, kKeys, std::move(callback));
    if (!in.tap) return in;
    in.source = in.tap->create_run_loop_source();
    if (in.source) RunLoop::current()->add_source(in.source);
    return in;
  });
}

// Trust is what default Hid taps need; without it they are refused, as
// RefusalsFollowPermissionsAndSwitches shows.
std::shared_ptr<EventWorld> trusted_world() {
  auto world = std::make_shared<EventWorld>();
  world->set_trusted(true);
  return world;
}

TEST(SimEvents, ActiveTapSwallowsOnItsOwnThreadAndPassesTheRest) {
  auto world = trusted_world();
  LoopThread thread;
  std::atomic<int> calls_off_thread{0};
  auto in = install(*world, thread, TapLocation::Hid, TapOptions::Default, [&](const TapEvent& e) {
    if (std::this_thread::get_id() != thread.id()) ++calls_off_thread;
    return e.key_code == 1 ? std::nullopt : std::optional<TapEvent>(e);
  });
  ASSERT_TRUE(in.tap);
  world->key_down(1);
  world->key_down(2);
  world->flags_changed(event_flags::kShift);  // not in the mask: straight through
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(calls_off_thread, 0);
  ASSERT_EQ(world->swallowed().size(), 1u);
  EXPECT_EQ(world->swallowed()[0].key_code, 1);
  auto delivered = world->delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(std::count_if(delivered.begin(), delivered.end(),
                          [](const TapEvent& e) { return e.type == EventType::FlagsChanged; }),
            1);
  // Two callbacks, for keys 1 and 2: the flags change never reached the tap, yet it counts in
  // delivered alongside key 2.
  EXPECT_EQ(world->taps()[0].callbacks, 2);
}

TEST(SimEvents, HidTapsComeBeforeSessionTapsAndListenersCannotSwallow) {
  auto world = trusted_world();
  LoopThread thread;
  Recorder<std::string> order;
  auto note = [&](std::string who) { order.add(std::move(who)); };
  // The listener is installed first but still runs after the Hid tap, and the nullopt it returns
  // does not swallow the event, so key 4 is delivered once.
  auto listener = install(*world, thread, TapLocation::Session, TapOptions::ListenOnly,
                          [&](const TapEvent&) -> std::optional<TapEvent> {
                            note("session listener");
                            return std::nullopt;  // ignored
                          });
  auto hid = install(*world, thread, TapLocation::Hid, TapOptions::Default, [&](const TapEvent& e) {
    note("hid");
    return std::optional<TapEvent>(e);
  });
  world->key_down(4);
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(order.items(), (std::vector<std::string>{"hid", "session listener"}));
  EXPECT_EQ(world->delivered().size(), 1u);
}

TEST(SimEvents, EventsWaitForTheSourceAndPassOnWhenTheTapGoes) {
  auto world = trusted_world();
  LoopThread thread;
  std::atomic<int> calls{0};
  // No source is added to any loop here, so nothing can run the callback and the event stays held
  // by the tap.
  auto tap = thread.run([&] {
    return world->create_tap(TapLocation::Hid, TapPlacement::HeadInsert, TapOptions::Default, kKeys,
                             [&](const TapEvent&) -> std::optional<TapEvent> {
                               ++calls;
                               return std::nullopt;
                             });
  });
  ASSERT_TRUE(tap);
  world->key_down(7);
  EXPECT_FALSE(world->wait_settled(50ms));  // held by the tap until a loop delivers it
  // Destroying the tap releases the held event: it passes on uncalled, and the world counts no
  // live taps.
  tap.reset();
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(world->delivered().size(), 1u);
  EXPECT_EQ(world->live_taps(), 0u);
}

TEST(SimEvents, DisabledTapGetsTheNoticeAndIsSkippedUntilEnabled) {
  auto world = trusted_world();
  // Declared before the loop thread, so it outlives any callback the thread still runs.
  Recorder<EventType> seen;
  LoopThread thread;
  auto in = install(*world, thread, TapLocation::Hid, TapOptions::Default, [&](const TapEvent& e) {
    seen.add(e.type);
    return std::optional<TapEvent>();
  });
  const auto id = world->taps()[0].id;
  // While disabled, the tap is skipped for key 3, yet its callback still gets a single
  // TapDisabledByTimeout notice.
  world->disable_tap(id);
  world->key_down(3);
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(world->delivered().size(), 1u);  // passed while the tap was off
  ASSERT_TRUE(seen.wait_for(1));
  EXPECT_EQ(seen.items(), std::vector<EventType>{EventType::TapDisabledByTimeout});
  // Once enabled again, the callback's empty optional swallows the next key 3.
  in.tap->enable(true);
  world->key_down(3);
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(world->swallowed().size(), 1u);
}

TEST(SimEvents, ATapTooSlowToAnswerIsSwitchedOffAndToldSo) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  auto world = trusted_world();
  // Answer limit example: key 1 answers at once and is swallowed; key 9 moves the clock 1500ms,
  // past the 1s limit, so it is delivered unchanged, the tap is disabled, and a third callback
  // brings the notice.
  world->set_answer_limit(1s);
  // Declared before the loop thread, so it outlives any callback the thread still runs.
  Recorder<EventType> seen;
  LoopThread thread;
  auto in = install(*world, thread, TapLocation::Hid, TapOptions::Default, [&](const TapEvent& e) {
    seen.add(e.type);
    if (e.key_code == 9) clock->advance(1500ms);  // this one takes too long
    return std::optional<TapEvent>();
  });
  world->key_down(1);
  world->key_down(9);
  ASSERT_TRUE(world->wait_settled());
  EXPECT_EQ(world->swallowed().size(), 1u);
  EXPECT_EQ(world->delivered(), (std::vector<TapEvent>{{EventType::KeyDown, 9, false, 0}}));
  ASSERT_TRUE(seen.wait_for(3));
  EXPECT_FALSE(in.tap->enabled());
  EXPECT_EQ(seen.items(), (std::vector<EventType>{EventType::KeyDown, EventType::KeyDown,
                                                  EventType::TapDisabledByTimeout}));
}

TEST(SimEvents, RefusalsFollowPermissionsAndSwitches) {
  auto world = std::make_shared<EventWorld>();
  LoopThread thread;
  auto pass = [](const TapEvent& e) { return std::optional<TapEvent>(e); };
  // Without trust or listen access, both kinds of tap are refused; listen access then allows only
  // the Session listener, not the Hid tap.
  EXPECT_FALSE(install(*world, thread, TapLocation::Hid, TapOptions::Default, pass).tap);
  EXPECT_FALSE(install(*world, thread, TapLocation::Session, TapOptions::ListenOnly, pass).tap);
  world->set_listen_access(true);
  EXPECT_TRUE(install(*world, thread, TapLocation::Session, TapOptions::ListenOnly, pass).tap);
  EXPECT_FALSE(install(*world, thread, TapLocation::Hid, TapOptions::Default, pass).tap);
  world->set_trusted(true);
  // With trust but failing sources, the tap is still made and only its source is missing;
  // refuse_taps then refuses even a trusted request.
  world->fail_run_loop_sources(true);
  auto in = install(*world, thread, TapLocation::Hid, TapOptions::Default, pass);
  EXPECT_TRUE(in.tap);
  EXPECT_FALSE(in.source);
  world->refuse_taps(true);
  EXPECT_FALSE(install(*world, thread, TapLocation::Hid, TapOptions::Default, pass).tap);
}

TEST(SimEvents, PermissionRequests) {
  auto world = std::make_shared<EventWorld>();
  // Only the call that asks to prompt counts as a prompt, so the count is 1 after the two calls.
  EXPECT_FALSE(world->process_trusted_with_prompt(true));
  EXPECT_FALSE(world->process_trusted_with_prompt(false));
  EXPECT_EQ(world->trust_prompts(), 1);
  EXPECT_FALSE(world->request_listen_event_access());
  // Both requests count, the refused one and the granted one, giving 2; the preflight check is not
  // counted.
  world->set_grant_listen_on_request(true);
  EXPECT_TRUE(world->request_listen_event_access());
  EXPECT_TRUE(world->preflight_listen_event_access());
  EXPECT_EQ(world->listen_requests(), 2);
}

TEST(SimEvents, CreationDelayRunsOnTheInstalledClock) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  auto world = trusted_world();
  world->delay_creation(4s);
  auto created = std::async(std::launch::async, [&] {
    return world->create_tap(TapLocation::Hid, TapPlacement::HeadInsert, TapOptions::Default, kKeys,
                             [](const TapEvent& e) { return std::optional<TapEvent>(e); }) != nullptr;
  });
  // Waiting until the creation is actually blocked means the clock advances below cannot happen
  // before it starts waiting.
  ASSERT_TRUE(lumarel::testing::eventually([&] { return world->creations_waiting() != 0; }));
  clock->advance(3s);
  // At 3 of the 4 seconds the creation is still blocked; the final second lets it return a tap.
  EXPECT_EQ(created.wait_for(20ms), std::future_status::timeout);
  clock->advance(1s);
  EXPECT_TRUE(created.get());
}

// Without a display (whatever DISPLAY the developer's session has): the native system refuses
// taps and finds nobody holding the keyboard, and takes nothing from the real keyboard.
TEST(NativeEvents, WithoutADisplayTapsAreRefusedAndTheChecksAnswer) {
  // With the display removed for this scope, the native system must refuse the tap and report no
  // secure input for either probe.
  lumarel::testing::NoDisplay no_display;
  auto native = make_native_event_system();
  EXPECT_EQ(native->create_tap(TapLocation::Hid, TapPlacement::HeadInsert, TapOptions::Default, kKeys,
                               [](const TapEvent& e) { return std::optional<TapEvent>(e); }),
            nullptr);
  for (auto probe : {SecureProbe::Quiet, SecureProbe::Thorough})
    EXPECT_FALSE(native->secure_event_input_enabled(probe));
  // Asking without a prompt must give the same answer as the plain trust check.
  EXPECT_EQ(native->process_trusted(), native->process_trusted_with_prompt(false));
}

TEST(NativeEvents, ScopedInstallPutsThePreviousBack) {
  auto before = event_system();
  {
    auto world = std::make_shared<EventWorld>();
    // On leaving the scope, the previously installed event system is put back.
    ScopedEventSystem scoped(world);
    EXPECT_EQ(event_system(), world);
  }
  EXPECT_EQ(event_system(), before);
}

}  // namespace
}  // namespace platform
