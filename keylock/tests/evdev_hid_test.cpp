// The keyboard seizure, its listing and the helper daemon on the evdev HID layer: over a fake
// device world behind the kernel seam, and over the real kernel through a uinput keyboard where
// the machine has /dev/uinput.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keylock/helper/client.hpp"
#include "keylock/helper/daemon.hpp"
#include "keylock/helper/protocol.hpp"
#include "keylock/hid_keyboards.hpp"
#include "lumarel/testing/helper_daemon.hpp"
#include "lumarel/testing/key_events.hpp"
#include "lumarel/testing/threads.hpp"
#include "platform/clock.hpp"
#include "platform/evdev/hid.hpp"
#include "platform/hid.hpp"
#include "platform/paths.hpp"
#include "platform/sim/evdev.hpp"

namespace keylock::mac_hid {
namespace {

using namespace std::chrono_literals;
using lumarel::testing::eventually;
using namespace platform::sim;

constexpr auto kWait = lumarel::testing::kPatience;

using Events = lumarel::testing::EventRecorder;

// Types on the keyboards one record at a time, as a person would: each key is read before the
// next is typed, so keys on two keyboards keep their order. The wait counts the grabbing reader
// alone only while the grab lasts, so a key that ends the lock is typed with EvdevWorld::key and
// waited for by what it causes.
struct Typed {
  EvdevWorld::DeviceIndex device;
  std::uint16_t code;
  std::int32_t value;
};
void type(EvdevWorld& world, const std::vector<Typed>& keys) {
  for (const auto& k : keys) {
    world.key(k.device, k.code, k.value);
    ASSERT_TRUE(eventually([&] { return world.unread(k.device) == 0; }));
  }
}

std::string hid_id(const platform::sim::EvdevDeviceSpec& spec, const std::string& node) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "hid:%04x:%04x:%08x", spec.id.vendor, spec.id.product,
                platform::evdev::location_id(spec.id.bustype, spec.phys, spec.uniq, node));
  return buf;
}

// A desk of keyboards (and what is no keyboard) in the fake world, with the layer installed.
class EvdevKeyboards : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = plug(alpha_spec);
    world->plug(evdev_mouse("Mouse with side keys", BUS_USB, "usb-0000:00:14.0-4/input0"));
    beta = plug(beta_spec);
    world->plug(evdev_power_button());
    at = plug(at_spec);
    zeta_2 = plug(zeta_2_spec);
    zeta_3 = plug(zeta_3_spec);
  }

  EvdevWorld::DeviceIndex plug(const platform::sim::EvdevDeviceSpec& spec) {
    auto d = world->plug(spec);
    ids.resize(std::max(ids.size(), d + 1));
    ids[d] = hid_id(spec, world->node(d));
    return d;
  }

  // Reads a node as another program (the desktop) would.
  int desktop_reader(EvdevWorld::DeviceIndex d) { return world->open(world->dir() + "/" + world->node(d)); }
  // The key codes of the press records a reader has waiting.
  std::vector<std::uint16_t> presses_waiting(int fd) {
    std::vector<std::uint16_t> codes;
    input_event ev;
    while (world->read(fd, &ev, sizeof ev) == static_cast<long>(sizeof ev))
      if (ev.type == EV_KEY && ev.value == 1) codes.push_back(ev.code);
    return codes;
  }

  const platform::sim::EvdevDeviceSpec alpha_spec =
      evdev_keyboard("Alpha Keys", BUS_USB, 0x05ac, 0x027e, "usb-0000:00:14.0-1/input0");
  const platform::sim::EvdevDeviceSpec beta_spec =
      evdev_keyboard("Beta Keys", BUS_BLUETOOTH, 0x004c, 0x0267, "a4:c3:f0:00:00:01", "f0:99:b6:00:00:02");
  const platform::sim::EvdevDeviceSpec at_spec =
      evdev_keyboard("AT Translated Set 2 keyboard", BUS_I8042, 0x0001, 0x0001, "isa0060/serio0/input0");
  const platform::sim::EvdevDeviceSpec zeta_2_spec =
      evdev_keyboard("Zeta Board", BUS_USB, 0x1234, 0x5678, "usb-0000:00:14.0-2/input0");
  const platform::sim::EvdevDeviceSpec zeta_3_spec =
      evdev_keyboard("Zeta Board", BUS_USB, 0x1234, 0x5678, "usb-0000:00:14.0-3/input0");

  std::shared_ptr<EvdevWorld> world = std::make_shared<EvdevWorld>();
  platform::hid::ScopedHid scoped{platform::evdev::make_hid(world, world->dir())};
  std::vector<std::string> ids;
  EvdevWorld::DeviceIndex alpha = 0, beta = 0, at = 0, zeta_2 = 0, zeta_3 = 0;
};

// ---- listing ------------------------------------------------------------------------------

TEST_F(EvdevKeyboards, ListsTheKeyboardsWithKindsInOrder) {
  // A second interface of the keyboard on port 2 that also has the letters: the same keyboard.
  auto zeta_2b =
      world->plug(evdev_keyboard("Zeta Board", BUS_USB, 0x1234, 0x5678, "usb-0000:00:14.0-2/input1"));
  const std::vector<Keyboard> expected = {
      {ids[at], "AT Translated Set 2 keyboard", KeyboardKind::BuiltIn},
      {ids[alpha], "Alpha Keys", KeyboardKind::Usb},
      {ids[beta], "Beta Keys", KeyboardKind::Bluetooth},
      {ids[zeta_2], "Zeta Board", KeyboardKind::Usb},
      {ids[zeta_3], "Zeta Board", KeyboardKind::Usb},
  };
  EXPECT_EQ(keyboards(), expected);
  EXPECT_NE(ids[zeta_2], ids[zeta_3]);
  EXPECT_EQ(ids[alpha].rfind("hid:05ac:027e:", 0), 0u) << ids[alpha];

  // Plugged again into the same port, under another node: the same id.
  world->unplug(zeta_3);
  world->unplug(zeta_2b);
  auto again = world->plug(zeta_3_spec, 40);
  EXPECT_EQ(world->node(again), "event40");
  auto listed = keyboards();
  EXPECT_EQ(listed.back(), (Keyboard{ids[zeta_3], "Zeta Board", KeyboardKind::Usb}));
  EXPECT_EQ(world->open_descriptors(), 0u);
}

TEST(EvdevNoKeyboards, AnEmptyDeskListsNothingAndSeizesNothing) {
  auto world = std::make_shared<EvdevWorld>();
  world->plug(evdev_power_button());
  platform::hid::ScopedHid scoped(platform::evdev::make_hid(world, world->dir()));
  EXPECT_TRUE(keyboards().empty());
  Events events;
  auto lock = seize({}, lumarel::testing::recording(events));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), Error::no_keyboards());
}

// ---- seizing ------------------------------------------------------------------------------

TEST_F(EvdevKeyboards, SeizesTheChosenKeyboardAloneAndLetsItGo) {
  int desktop_alpha = desktop_reader(alpha);
  int desktop_beta = desktop_reader(beta);
  Events events;
  {
    auto lock = seize({ids[beta]}, lumarel::testing::recording(events));
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(world->grab_calls(beta), std::vector<int>{1});
    EXPECT_TRUE(world->grab_calls(alpha).empty());
    EXPECT_EQ(world->readers(alpha), 1u);  // the desktop's alone

    world->key(beta, KEY_Q, 1);
    world->key(beta, KEY_Q, 0);
    world->key(alpha, KEY_W, 1);
    ASSERT_TRUE(events.wait_for(1));
    EXPECT_EQ(presses_waiting(desktop_beta), std::vector<std::uint16_t>{});
    EXPECT_EQ(presses_waiting(desktop_alpha), std::vector<std::uint16_t>{KEY_W});
  }
  EXPECT_EQ(events.items(), std::vector<Event>{Event::key("Q")});
  EXPECT_EQ(world->grab_calls(beta), (std::vector<int>{1, 0}));
  EXPECT_FALSE(world->grabbed(beta));
  world->key(beta, KEY_E, 1);
  EXPECT_EQ(presses_waiting(desktop_beta), std::vector<std::uint16_t>{KEY_E});
  world->close(desktop_alpha);
  world->close(desktop_beta);
  EXPECT_EQ(world->open_descriptors(), 0u);
}

TEST_F(EvdevKeyboards, LabelsKeysAndTakesTheEscapeChordAcrossTwoKeyboards) {
  Events events;
  auto lock = seize({}, lumarel::testing::recording(events));
  ASSERT_TRUE(lock) << lock.error().display();
  for (auto d : {alpha, beta, at, zeta_2, zeta_3}) EXPECT_TRUE(world->grabbed(d)) << d;

  // Repeats are no presses; Control+U is a U; Control on one keyboard, Option on another and U
  // on a third are the escape chord.
  // clang-format off
  const std::vector<Typed> keys = {
      {alpha, KEY_A, 1}, {alpha, KEY_A, 2}, {alpha, KEY_A, 2}, {alpha, KEY_A, 0},
      {beta, KEY_7, 1},
      {at, KEY_LEFTSHIFT, 1}, {at, KEY_LEFTSHIFT, 0},
      {zeta_2, KEY_LEFTCTRL, 1}, {zeta_2, KEY_U, 1}, {zeta_2, KEY_U, 0},
      {beta, KEY_RIGHTALT, 1}, {alpha, KEY_U, 1},
  };
  // clang-format on
  type(*world, keys);
  const std::vector<Event> expected = {Event::key("A"), Event::key("7"), Event::key("\u00B7"),
                                       Event::key("U"), Event::escape()};
  ASSERT_TRUE(events.wait_for(expected.size()));
  EXPECT_EQ(events.items(), expected);
  lock->release();
  for (auto d : {alpha, beta, at, zeta_2, zeta_3}) EXPECT_FALSE(world->grabbed(d)) << d;
  EXPECT_EQ(world->open_descriptors(), 0u);
}

// Reads every key record waiting on a reader's descriptor.
std::vector<std::pair<std::uint16_t, std::int32_t>> key_records(EvdevWorld& world, int fd) {
  std::vector<std::pair<std::uint16_t, std::int32_t>> out;
  input_event ev;
  while (world.read(fd, &ev, sizeof ev) == static_cast<long>(sizeof ev))
    if (ev.type == EV_KEY) out.emplace_back(ev.code, ev.value);
  return out;
}

TEST_F(EvdevKeyboards, KeysHeldOnSeveralKeyboardsAreWaitedForTogether) {
  struct Up {
    EvdevWorld::DeviceIndex device;
    std::chrono::milliseconds at;  // when the test lets the key come up; never past the wait
  };
  struct Case {
    const char* what;
    std::vector<Up> held;
  };
  constexpr std::chrono::milliseconds kNever{60'000};
  const std::vector<Case> cases = {
      {"they come up one after another", {{alpha, 300ms}, {beta, 1200ms}, {at, 700ms}}},
      {"held past the wait on two", {{alpha, kNever}, {beta, kNever}}},
      {"held past the wait on three", {{alpha, kNever}, {beta, kNever}, {at, kNever}}},
  };
  const std::vector<EvdevWorld::DeviceIndex> chosen = {alpha, beta, at};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClock scoped_clock{clock};
    const auto start = clock->now();
    // The compositor reads every keyboard and sees the keys go down before the lock begins.
    std::map<EvdevWorld::DeviceIndex, int> desktop;
    for (auto d : chosen) desktop[d] = desktop_reader(d);
    for (const auto& up : c.held) world->key(up.device, KEY_Q, 1);
    auto reads = [&] {
      std::size_t n = 0;
      for (auto d : chosen) n += world->key_state_reads(d);
      return n;
    };

    Events events;
    auto seized = std::async(std::launch::async, [&] {
      return seize({ids[alpha], ids[beta], ids[at]}, lumarel::testing::recording(events));
    });
    auto settled = [&] { return seized.wait_for(0s) == std::future_status::ready; };
    // Time moves only while the seizure pauses between its looks at the keys: then the caller's
    // start wait and that pause are the clock's two waits.
    auto paused = [&] { return clock->waiting() == 2; };
    ASSERT_TRUE(eventually([&] { return settled() || paused(); }));
    while (!settled() && clock->now() - start < 3s) {
      for (const auto& up : c.held)
        if (clock->now() - start == up.at) world->key(up.device, KEY_Q, 0);
      if (std::any_of(chosen.begin(), chosen.end(), [&](auto d) { return world->grabbed(d); })) {
        ADD_FAILURE() << "a keyboard was grabbed while keys were down";
        break;
      }
      const std::size_t before = reads();
      clock->advance(100ms);
      ASSERT_TRUE(eventually([&] { return settled() || (reads() > before && paused()); }));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
    EXPECT_LE(took.count(), kHeldKeysWait.count());
    // A seizure still waiting here would wait forever on this clock.
    while (!settled()) {
      clock->advance(100ms);
      seized.wait_for(10ms);
    }
    auto lock = seized.get();
    ASSERT_TRUE(lock) << lock.error().display();
    for (auto d : chosen) EXPECT_TRUE(world->grabbed(d)) << d;
    // Whether they came up or were let up, the compositor saw every held key come up.
    for (const auto& up : c.held)
      EXPECT_EQ(key_records(*world, desktop[up.device]),
                (std::vector<std::pair<std::uint16_t, std::int32_t>>{{KEY_Q, 1}, {KEY_Q, 0}}))
          << up.device;
    lock->release();
    for (auto d : chosen) {
      EXPECT_FALSE(world->grabbed(d)) << d;
      world->close(desktop[d]);
    }
  }
  EXPECT_EQ(world->open_descriptors(), 0u);
}

// Keys typed while the seizure waits for a held key reach the desktop, since nothing is grabbed
// yet; they were never swallowed, so the lock reports none of them. What it reports begins at
// the grab.
TEST_F(EvdevKeyboards, KeysTypedDuringTheHeldKeysWaitAreNotReportedAsSwallowed) {
  constexpr std::chrono::milliseconds kNever{60'000};
  const struct {
    const char* what;
    std::chrono::milliseconds q_up;  // when the test lets Q come up
  } cases[] = {{"Q comes up at 300 ms", 300ms}, {"Q held past the wait", kNever}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClock scoped_clock{clock};
    const auto start = clock->now();
    const int desktop = desktop_reader(alpha);
    world->key(alpha, KEY_Q, 1);

    Events events;
    auto seized = std::async(std::launch::async,
                             [&] { return seize({ids[alpha]}, lumarel::testing::recording(events)); });
    auto settled = [&] { return seized.wait_for(0s) == std::future_status::ready; };
    // The seizure's pause between its looks at the keys, beside the caller's start wait.
    auto paused = [&] { return clock->waiting() == 2; };
    ASSERT_TRUE(eventually(paused));
    // W typed and E pressed (and kept down) while the seizure waits.
    world->key(alpha, KEY_W, 1);
    world->key(alpha, KEY_W, 0);
    world->key(alpha, KEY_E, 1);
    while (!settled() && clock->now() - start < 3s) {
      if (clock->now() - start == c.q_up) world->key(alpha, KEY_Q, 0);
      const std::size_t before = world->key_state_reads(alpha);
      clock->advance(100ms);
      ASSERT_TRUE(
          eventually([&] { return settled() || (world->key_state_reads(alpha) > before && paused()); }));
    }
    auto lock = seized.get();
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_TRUE(world->grabbed(alpha));
    // The desktop saw W and E go down: they were not swallowed.
    EXPECT_EQ(presses_waiting(desktop), (std::vector<std::uint16_t>{KEY_Q, KEY_W, KEY_E}));

    // The first key the lock reports is the first one typed after the grab.
    world->key(alpha, KEY_R, 1);
    ASSERT_TRUE(events.wait_for(1));
    lock->release();
    EXPECT_EQ(events.items(), std::vector<Event>{Event::key("R")});
    EXPECT_FALSE(world->grabbed(alpha));
    world->key(alpha, KEY_R, 0);
    world->close(desktop);
  }
  EXPECT_EQ(world->open_descriptors(), 0u);
}

TEST_F(EvdevKeyboards, AKeyboardHeldElsewhereGivesTheExclusiveAccessMessage) {
  world->grab_elsewhere(beta, true);
  Events events;
  auto lock = seize({ids[alpha], ids[beta], ids[at]}, lumarel::testing::recording(events));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), Error::failed("another program already has exclusive use of Beta Keys"));
  // In node order Alpha came first and was let go again; the built-in one after Beta was never
  // taken.
  EXPECT_EQ(world->grab_calls(alpha), (std::vector<int>{1, 0}));
  EXPECT_TRUE(world->grab_calls(at).empty());
  EXPECT_EQ(world->open_descriptors(), 0u);
}

TEST_F(EvdevKeyboards, AKeyboardThatCannotBeOpenedGivesThePermissionMessage) {
  // Readable for the look that lists it, refused when the seizure opens it.
  world->fail_open(alpha, EACCES, 1);
  Events events;
  auto lock = seize({ids[beta], ids[alpha]}, lumarel::testing::recording(events));
  ASSERT_FALSE(lock);
  // In Linux's words: nothing here is switched on in a settings pane.
  EXPECT_EQ(lock.error(),
            Error::permission_denied("the keyboard helper may not open Alpha Keys (it must run as root)"));
  EXPECT_EQ(world->open_descriptors(), 0u);

  // A node nobody may open is not listed at all, so it cannot be chosen.
  auto gone = seize({ids[alpha]}, lumarel::testing::recording(events));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Error::no_keyboards());
}

TEST_F(EvdevKeyboards, AKeyboardUnpluggedMidLockEndsCleanly) {
  Events events;
  auto lock = seize({ids[alpha], ids[beta]}, lumarel::testing::recording(events));
  ASSERT_TRUE(lock) << lock.error().display();
  type(*world, {{alpha, KEY_LEFTCTRL, 1}, {alpha, KEY_X, 1}});
  ASSERT_TRUE(events.wait_for(1));
  world->unplug(alpha);
  ASSERT_TRUE(eventually([&] { return world->readers(alpha) == 0; }));
  // Control went with its keyboard: Option+U on the other one is a plain U.
  type(*world, {{beta, KEY_LEFTALT, 1}, {beta, KEY_U, 1}});
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.items(), (std::vector<Event>{Event::key("X"), Event::key("U")}));
  EXPECT_TRUE(lock->alive());
  EXPECT_TRUE(world->grabbed(beta));
  lock->release();
  EXPECT_FALSE(world->grabbed(beta));
  EXPECT_EQ(world->open_descriptors(), 0u);
}

// ---- watching -----------------------------------------------------------------------------

TEST_F(EvdevKeyboards, AWatchSeesEveryKeyboardUnseizedAndOnesPluggedInLater) {
  std::mutex mutex;
  std::vector<std::pair<detect::Edge, std::uint32_t>> edges;
  auto watching = watch(std::make_shared<const EdgeCallback>([&](detect::Edge e, std::uint32_t k) {
    std::lock_guard g(mutex);
    edges.emplace_back(e, k);
  }));
  ASSERT_TRUE(watching) << watching.error().display();
  auto count = [&] {
    std::lock_guard g(mutex);
    return edges.size();
  };
  EXPECT_TRUE(world->grab_calls(alpha).empty());
  world->key(alpha, KEY_A, 1);
  world->key(beta, KEY_LEFTCTRL, 1);  // modifiers give no edges
  world->key(beta, KEY_B, 1);
  world->key(beta, KEY_B, 0);
  ASSERT_TRUE(eventually([&] { return count() >= 3; }));

  auto late = world->plug(evdev_keyboard("Late Keys", BUS_USB, 7, 7, "usb-0000:00:14.0-9/input0"));
  ASSERT_TRUE(eventually([&] { return world->readers(late) == 1 && world->key_state_reads(late) >= 1; }));
  world->key(late, KEY_C, 1);
  ASSERT_TRUE(eventually([&] { return count() >= 4; }));
  {
    std::lock_guard g(mutex);
    EXPECT_EQ(edges, (std::vector<std::pair<detect::Edge, std::uint32_t>>{{detect::Edge::Down, 0x04},
                                                                          {detect::Edge::Down, 0x05},
                                                                          {detect::Edge::Up, 0x05},
                                                                          {detect::Edge::Down, 0x06}}));
  }
  watching->release();
  EXPECT_EQ(world->open_descriptors(), 0u);
}

}  // namespace
}  // namespace keylock::mac_hid

// ---- the daemon on this layer -------------------------------------------------------------

namespace keylock::mac_helper {
namespace {

using namespace std::chrono_literals;
using mac_hid::eventually;
using mac_hid::kWait;

using Client = lumarel::testing::DaemonClient;

// The daemon in-process on a HID layer of the test's choosing, in a private folder, on manual time.
class InProcessDaemon {
 public:
  using StopBy = lumarel::testing::DaemonThread::StopBy;

  explicit InProcessDaemon(std::shared_ptr<platform::hid::Hid> hid, StopBy stop_by = StopBy::Function)
      : hid_(std::move(hid)) {
    clock_.emplace(manual_);
    DaemonOptions options;
    options.log = [](std::string_view) {};
    options.exit_process = [](int) {};
    if (!daemon_.start(options, stop_by)) throw std::runtime_error("the daemon did not listen");
  }
  ~InProcessDaemon() {
    EXPECT_EQ(daemon_.stop(), 0);
    clock_.reset();
  }
  std::string socket() const { return folder_.socket(); }
  // The process's clock while the daemon runs.
  platform::ManualClock& clock() { return *manual_; }
  // Stops the daemon without waiting for it to return.
  void request_stop() { daemon_.request_stop(); }
  bool returned() { return daemon_.returned(); }

 private:
  std::shared_ptr<platform::ManualClock> manual_ = std::make_shared<platform::ManualClock>();
  platform::hid::ScopedHid hid_;
  lumarel::testing::DaemonFolder folder_;
  std::optional<platform::ScopedClock> clock_;
  lumarel::testing::DaemonThread daemon_;
};

TEST(EvdevDaemon, ALockSeizesTheChosenKeyboardOnlyAndStreamsItsKeys) {
  auto world = std::make_shared<platform::sim::EvdevWorld>();
  const auto alpha_spec =
      platform::sim::evdev_keyboard("Alpha Keys", BUS_USB, 0x05ac, 0x027e, "usb-1/input0");
  const auto beta_spec = platform::sim::evdev_keyboard("Beta Keys", BUS_USB, 0x046d, 0xc31c, "usb-2/input0");
  auto alpha = world->plug(alpha_spec);
  world->plug(platform::sim::evdev_mouse("Mouse", BUS_USB, "usb-3/input0"));
  auto beta = world->plug(beta_spec);
  const std::string alpha_id = mac_hid::hid_id(alpha_spec, world->node(alpha));
  const std::string beta_id = mac_hid::hid_id(beta_spec, world->node(beta));

  InProcessDaemon daemon(platform::evdev::make_hid(world, world->dir()));
  // The desktop reads both keyboards, as the display server would.
  int desktop_alpha = world->open(world->dir() + "/" + world->node(alpha));
  int desktop_beta = world->open(world->dir() + "/" + world->node(beta));
  auto presses_waiting = [&](int fd) {
    std::vector<std::uint16_t> codes;
    input_event ev;
    while (world->read(fd, &ev, sizeof ev) == static_cast<long>(sizeof ev))
      if (ev.type == EV_KEY && ev.value == 1) codes.push_back(ev.code);
    return codes;
  };

  Client c(daemon.socket());
  EXPECT_EQ(c.ask(status_request()),
            write_message(status_reply(ListenAccess::Granted, {{alpha_id, "Alpha Keys", KeyboardKind::Usb},
                                                               {beta_id, "Beta Keys", KeyboardKind::Usb}})));

  EXPECT_EQ(c.ask(lock_request({beta_id})), write_message(event_reply("locked")));
  EXPECT_TRUE(world->grabbed(beta));
  EXPECT_TRUE(world->grab_calls(alpha).empty());
  world->key(alpha, KEY_W, 1);
  world->key(beta, KEY_Q, 1);
  world->key(beta, KEY_Q, 0);
  world->key(beta, KEY_SPACE, 1);
  EXPECT_EQ(c.line(), write_message(key_event("Q")));
  EXPECT_EQ(c.line(), write_message(key_event("space")));
  // The other keyboard passes to the desktop; the seized one gives it nothing.
  EXPECT_EQ(presses_waiting(desktop_alpha), std::vector<std::uint16_t>{KEY_W});
  EXPECT_EQ(presses_waiting(desktop_beta), std::vector<std::uint16_t>{});

  EXPECT_EQ(c.ask(unlock_request()), write_message(event_reply("released")));
  EXPECT_EQ(world->grab_calls(beta), (std::vector<int>{1, 0}));
  world->key(beta, KEY_E, 1);
  EXPECT_EQ(presses_waiting(desktop_beta), std::vector<std::uint16_t>{KEY_E});

  // Every keyboard, and the escape chord across two of them. The keys typed above come up first:
  // a seizure waits for held keys before it grabs.
  for (auto [device, code] : {std::pair{alpha, KEY_W}, std::pair{beta, KEY_SPACE}, std::pair{beta, KEY_E}})
    world->key(device, code, 0);
  EXPECT_EQ(c.ask(lock_request({})), write_message(event_reply("locked")));
  EXPECT_TRUE(world->grabbed(alpha));
  EXPECT_TRUE(world->grabbed(beta));
  mac_hid::type(*world, {{alpha, KEY_RIGHTCTRL, 1}, {beta, KEY_LEFTALT, 1}});
  // The U ends the lock: the daemon may let the keyboards go before anyone sees the record read,
  // so what says it arrived is the escape it reports.
  world->key(alpha, KEY_U, 1);
  EXPECT_EQ(c.line(), write_message(escape_event()));
  EXPECT_EQ(c.line(), write_message(released_event(REASON_ESCAPE)));
  EXPECT_TRUE(eventually([&] { return !world->grabbed(alpha) && !world->grabbed(beta); }));
  world->close(desktop_alpha);
  world->close(desktop_beta);
}

// Keys held on several keyboards when the application asks the daemon for a lock: the seizure
// waits for all of them against one deadline, well inside the client's wait for the reply, and a
// lock refused after that wait has given every keyboard back before the client hears of it.
TEST(EvdevDaemon, KeysHeldOnSeveralKeyboardsLockWithinTheClientsWait) {
  struct Case {
    const char* what;
    std::size_t held;  // keys held on the first `held` keyboards
    bool third_taken;  // another program holds the third keyboard's grab
  };
  for (const Case& c : {Case{"two keyboards", 2, false}, Case{"three keyboards", 3, false},
                        Case{"two, and the third taken by another program", 2, true}}) {
    SCOPED_TRACE(c.what);
    auto world = std::make_shared<platform::sim::EvdevWorld>();
    std::vector<platform::sim::EvdevWorld::DeviceIndex> keyboards;
    for (const char* name : {"Alpha Keys", "Beta Keys", "Gamma Keys"}) {
      const auto n = static_cast<std::uint16_t>(keyboards.size() + 1);
      keyboards.push_back(world->plug(
          platform::sim::evdev_keyboard(name, BUS_USB, n, n, "usb-" + std::to_string(n) + "/input0")));
    }
    std::vector<int> desktop;
    for (auto d : keyboards) desktop.push_back(world->open(world->dir() + "/" + world->node(d)));
    for (std::size_t i = 0; i < c.held; ++i) world->key(keyboards[i], KEY_LEFTCTRL, 1);
    if (c.third_taken) world->grab_elsewhere(keyboards[2], true);

    InProcessDaemon daemon(platform::evdev::make_hid(world, world->dir()));
    mac_hid::Events events;
    auto locking = std::async(std::launch::async,
                              [&] { return mac_helper::lock({}, lumarel::testing::recording(events)); });
    // The seizure has opened every keyboard, fixed its deadline and looked at the keys once (the
    // open reads them too).
    EXPECT_TRUE(eventually([&] {
      return std::all_of(keyboards.begin(), keyboards.end(),
                         [&](auto d) { return world->key_state_reads(d) >= 2; });
    }));
    for (auto d : keyboards) EXPECT_FALSE(world->grabbed(d)) << d;
    // The client asked before the seizure began, so its wait ends a second after this.
    daemon.clock().advance(mac_hid::kHeldKeysWait);
    if (locking.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to the lock once the held keys' wait was over";
      // Moves time on until the client gives up and a seizure still waiting on this clock is done.
      for (int i = 0; i < 100; ++i) {
        daemon.clock().advance(100ms);
        locking.wait_for(10ms);
      }
    }
    auto lock = locking.get();
    if (!c.third_taken) {
      ASSERT_TRUE(lock) << lock.error().display();
      for (auto d : keyboards) EXPECT_TRUE(world->grabbed(d)) << d;
      // The held keys were let up for the desktop before the grabs.
      for (std::size_t i = 0; i < c.held; ++i)
        EXPECT_EQ(
            mac_hid::key_records(*world, desktop[i]),
            (std::vector<std::pair<std::uint16_t, std::int32_t>>{{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 0}}));
      (*lock)->release();
      EXPECT_TRUE(eventually([&] {
        return std::none_of(keyboards.begin(), keyboards.end(), [&](auto d) { return world->grabbed(d); });
      }));
    } else {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error(), Error::failed("another program already has exclusive use of Gamma Keys"));
      // Given back already when the refusal arrived, with no time passing after it.
      for (std::size_t i = 0; i < c.held; ++i)
        EXPECT_EQ(world->grab_calls(keyboards[i]), (std::vector<int>{1, 0})) << i;
      for (auto d : keyboards) EXPECT_FALSE(world->grabbed(d)) << d;
    }
    for (int fd : desktop) world->close(fd);
  }
}

// A stop while a lock waits for held keys, by SIGTERM as systemd stops the daemon or by the
// in-process stop: the wait ends at once, on a clock that never moves, and the keyboards are
// neither grabbed nor let up by hand: the desktop sees the held key stay down.
TEST(EvdevDaemon, AStopDuringTheHeldKeysWaitGrabsNothingAndReturnsAtOnce) {
  using StopBy = InProcessDaemon::StopBy;
  for (StopBy stop_by : {StopBy::Sigterm, StopBy::Function}) {
    SCOPED_TRACE(stop_by == StopBy::Sigterm ? "SIGTERM" : "the stop function");
    // Whatever a runtime starts along with a process's first thread is running before the count.
    std::thread([] {}).join();
    const std::vector<std::string> before = lumarel::testing::thread_ids();
    auto world = std::make_shared<platform::sim::EvdevWorld>();
    std::vector<platform::sim::EvdevWorld::DeviceIndex> keyboards;
    for (std::uint16_t n : {1, 2})
      keyboards.push_back(world->plug(platform::sim::evdev_keyboard("Keys " + std::to_string(n), BUS_USB, n,
                                                                    n, "usb-" + std::to_string(n))));
    const int desktop = world->open(world->dir() + "/" + world->node(keyboards[0]));
    world->key(keyboards[0], KEY_LEFTCTRL, 1);
    {
      std::optional<InProcessDaemon> daemon(std::in_place, platform::evdev::make_hid(world, world->dir()),
                                            stop_by);
      Client c(daemon->socket());
      c.send(lock_request({}));
      // Both keyboards are open and the seizure has looked at the held key after the open.
      ASSERT_TRUE(eventually([&] {
        return world->key_state_reads(keyboards[0]) >= 2 && world->key_state_reads(keyboards[1]) >= 2;
      }));
      daemon->request_stop();
      if (!eventually([&] { return daemon->returned(); })) {
        ADD_FAILURE() << "the stop waited for the held keys' wait";
        // Moves time on so that the wait ends and the daemon can be joined.
        daemon->clock().advance(mac_hid::kHeldKeysWait);
      }
      daemon.reset();
      EXPECT_NE(c.line(), write_message(event_reply("locked")));
      EXPECT_TRUE(c.ended());
    }
    for (auto d : keyboards) EXPECT_TRUE(world->grab_calls(d).empty()) << d;
    EXPECT_EQ(mac_hid::key_records(*world, desktop),
              (std::vector<std::pair<std::uint16_t, std::int32_t>>{{KEY_LEFTCTRL, 1}}));
    world->close(desktop);
    EXPECT_EQ(world->open_descriptors(), 0u);
    auto left_over = [&] {
      std::vector<std::string> left;
      const std::vector<std::string> now = lumarel::testing::thread_ids();
      std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(left));
      return left;
    };
    EXPECT_TRUE(eventually([&] { return left_over().empty(); })) << left_over().size() << " threads left";
  }
}

TEST(EvdevDaemon, AKeyboardUnpluggedMidLockLeavesTheLockWorking) {
  auto world = std::make_shared<platform::sim::EvdevWorld>();
  auto alpha = world->plug(platform::sim::evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  auto beta = world->plug(platform::sim::evdev_keyboard("Beta Keys", BUS_USB, 2, 2, "usb-2/input0"));
  InProcessDaemon daemon(platform::evdev::make_hid(world, world->dir()));
  Client c(daemon.socket());
  EXPECT_EQ(c.ask(lock_request({})), write_message(event_reply("locked")));
  world->key(alpha, KEY_A, 1);
  EXPECT_EQ(c.line(), write_message(key_event("A")));
  world->unplug(alpha);
  world->key(beta, KEY_B, 1);
  EXPECT_EQ(c.line(), write_message(key_event("B")));
  EXPECT_EQ(c.ask(unlock_request()), write_message(event_reply("released")));
  EXPECT_FALSE(world->grabbed(beta));
  EXPECT_EQ(world->open_descriptors(), 0u);
  // The keyboard list follows the desk.
  EXPECT_EQ(c.ask(status_request()).find("Alpha Keys"), std::string::npos);
}

// ---- the real kernel, through uinput ------------------------------------------------------

// A virtual keyboard the kernel makes for as long as this lives.
class UinputKeyboard {
 public:
  UinputKeyboard(const std::string& name, const std::string& phys) {
    fd_ = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("open /dev/uinput: ") + std::strerror(errno));
    ioctl_or_throw(UI_SET_EVBIT, EV_KEY);
    ioctl_or_throw(UI_SET_EVBIT, EV_SYN);
    for (int code = KEY_ESC; code <= KEY_KPDOT; ++code) ioctl_or_throw(UI_SET_KEYBIT, code);
    ioctl_or_throw(UI_SET_KEYBIT, KEY_F24);
    if (::ioctl(fd_, UI_SET_PHYS, phys.c_str()) < 0) throw std::runtime_error("UI_SET_PHYS failed");
    uinput_setup setup{};
    setup.id = input_id{BUS_USB, 0x1d6b, 0x7e57, 1};
    std::strncpy(setup.name, name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    if (::ioctl(fd_, UI_DEV_SETUP, &setup) < 0 || ::ioctl(fd_, UI_DEV_CREATE) < 0)
      throw std::runtime_error(std::string("creating the uinput keyboard: ") + std::strerror(errno));
  }
  ~UinputKeyboard() {
    ::ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
  }
  void key(std::uint16_t code, std::int32_t value) {
    input_event events[2]{};
    events[0].type = EV_KEY;
    events[0].code = code;
    events[0].value = value;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    if (::write(fd_, events, sizeof events) != static_cast<ssize_t>(sizeof events))
      throw std::runtime_error("writing to uinput failed");
  }

 private:
  void ioctl_or_throw(unsigned long request, int value) {
    if (::ioctl(fd_, request, value) < 0) throw std::runtime_error("uinput ioctl failed");
  }
  int fd_ = -1;
};

// The node of the event device with this name, once the system has made it.
std::string node_named(const std::string& name) {
  std::string found;
  eventually([&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/input", ec)) {
      if (entry.path().filename().string().rfind("event", 0) != 0) continue;
      int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[256] = {};
      bool same = ::ioctl(fd, EVIOCGNAME(sizeof buf - 1), buf) >= 0 && name == buf;
      ::close(fd);
      if (same) {
        found = entry.path().string();
        return true;
      }
    }
    return false;
  });
  return found;
}

TEST(EvdevKernel, AUinputKeyboardIsListedSeizedReadAndReleased) {
  if (::access("/dev/uinput", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/uinput on this machine (" << std::strerror(errno)
                 << "): the evdev layer is tested against the kernel only where uinput exists";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the helper daemon runs as root only";

  const std::string name = "Lumarel Test Keyboard " + std::to_string(::getpid());
  UinputKeyboard keyboard(name, "lumarel-test-" + std::to_string(::getpid()) + "/input0");
  const std::string node = node_named(name);
  ASSERT_FALSE(node.empty()) << "the kernel made no event node for the uinput keyboard";

  InProcessDaemon daemon(platform::hid::make_linux_hid());
  std::string id;
  ASSERT_TRUE(eventually([&] {
    for (const auto& k : mac_hid::keyboards())
      if (k.name == name) id = k.id;
    return !id.empty();
  }));
  EXPECT_EQ(id.rfind("hid:1d6b:7e57:", 0), 0u) << id;

  Client c(daemon.socket());
  EXPECT_NE(c.ask(status_request()).find(name), std::string::npos);

  int other = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(c.ask(lock_request({id})), write_message(event_reply("locked")));
  // Taken already: nobody else may grab it now.
  EXPECT_EQ(::ioctl(other, EVIOCGRAB, 1), -1);
  EXPECT_EQ(errno, EBUSY);

  keyboard.key(KEY_K, 1);
  keyboard.key(KEY_K, 0);
  EXPECT_EQ(c.line(), write_message(key_event("K")));
  // The kernel delivers to every reader at once: once the client has the key, the other reader
  // would have it too, were the keyboard not seized.
  input_event ev;
  EXPECT_EQ(::read(other, &ev, sizeof ev), -1);
  EXPECT_EQ(errno, EAGAIN);

  EXPECT_EQ(c.ask(unlock_request()), write_message(event_reply("released")));
  // Given back: the desktop sees keys again, so the key is one that types nothing.
  keyboard.key(KEY_F24, 1);
  keyboard.key(KEY_F24, 0);
  pollfd p{other, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
  bool saw_f24 = false;
  while (::read(other, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev))
    saw_f24 = saw_f24 || (ev.type == EV_KEY && ev.code == KEY_F24 && ev.value == 1);
  EXPECT_TRUE(saw_f24);
  ::close(other);
}

}  // namespace
}  // namespace keylock::mac_helper
