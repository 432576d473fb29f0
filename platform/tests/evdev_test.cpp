// The HID layer over evdev, against a fake device world behind the kernel seam (socket pairs
// carrying real input_event and inotify_event records), and the real kernel seam itself.

#include "platform/evdev/hid.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumarel/testing/files.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/evdev/kernel.hpp"
#include "platform/runloop.hpp"
#include "platform/sim/evdev.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using sim::evdev_keyboard;
using sim::evdev_mouse;
using sim::evdev_power_button;
using sim::evdev_record;
using sim::EvdevWorld;

// Matching criteria for the listing helpers: as the listing test shows, kKeyboards selects only
// nodes with letter keys and kMice the mouse.
constexpr hid::Matching kKeyboards{1, 6};
constexpr hid::Matching kMice{1, 2};

// One delivered input value, reduced to what the tests compare: the sending device, the usage page
// and usage, and the integer value; defaulted equality lets whole sequences be compared.
struct Seen {
  const hid::Device* sender;
  std::uint32_t usage_page;
  std::uint32_t usage;
  std::int64_t value;
  bool operator==(const Seen&) const = default;
};

// Prints the usage in hex so a failed comparison shows usages as the tables below write them.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{page " << s.usage_page << ", usage 0x" << std::hex << s.usage << std::dec << ", value "
            << s.value << "}";
}

// Each test gets a fresh fake device world, an evdev HID layer over it and its directory, and its
// own loop, so no state carries between tests; seen collects every value the recorder receives.
class Evdev : public ::testing::Test {
 protected:
  std::shared_ptr<EvdevWorld> world = std::make_shared<EvdevWorld>();
  std::shared_ptr<hid::Hid> layer = evdev::make_hid(world, world->dir());
  std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
  std::vector<Seen> seen;

  hid::ValueCallback recorder() {
    // ASSERT inside the lambda only returns from the lambda, so a value without an element is
    // reported and dropped rather than dereferenced.
    return [this](hid::Return r, const hid::Device* sender, const hid::Value& v) {
      EXPECT_EQ(r, hid::kSuccess);
      ASSERT_TRUE(v.element);
      seen.push_back({sender, v.element->usage_page, v.element->usage, v.integer_value});
    };
  }

  std::vector<std::shared_ptr<hid::Device>> devices(std::optional<hid::Matching> matching = kKeyboards) {
    // A fresh manager per call lists what is plugged now; nullopt lists every node without
    // matching. A failed listing reads as empty after the expectation reports it.
    auto manager = layer->create_manager();
    if (matching) manager->set_device_matching(*matching);
    auto found = manager->copy_devices();
    EXPECT_TRUE(found);
    return found ? *found : std::vector<std::shared_ptr<hid::Device>>{};
  }

  // An opened, scheduled device with the recorder as its callback.
  std::shared_ptr<hid::Device> open_reading(std::uint32_t options = hid::kOptionsSeizeDevice) {
    // The callback and loop are set before the open; at(0) throws if the expectation of exactly
    // one device failed, which fails the test.
    auto all = devices();
    EXPECT_EQ(all.size(), 1u);
    auto device = all.at(0);
    device->register_input_value_callback(recorder());
    device->schedule(loop);
    EXPECT_EQ(device->open(options), hid::kSuccess);
    return device;
  }

  // Runs the loop until n values were seen (or a generous limit of real time passed).
  bool pump_until(std::size_t n) {
    // Real time bounds the wait, so a broken delivery path fails after ten seconds instead of
    // hanging.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (seen.size() < n && std::chrono::steady_clock::now() < end) loop->run_slice(5ms);
    return seen.size() >= n;
  }
  // Runs the loop briefly: for checking that nothing (more) arrives.
  void pump_briefly() {
    // Five slices of 2 ms give late values up to about 10 ms of loop time to appear before a test
    // checks that nothing more came.
    for (int i = 0; i < 5; ++i) loop->run_slice(2ms);
  }

  // The three readers yield a marker or nullopt when a key is missing or holds another type, so a
  // type mismatch shows as a failed comparison instead of a throw.
  static std::string text(const hid::Device& d, std::string_view key) {
    auto p = d.property(key);
    return p && std::holds_alternative<std::string>(*p) ? std::get<std::string>(*p) : "<absent>";
  }
  static std::optional<std::int64_t> number(const hid::Device& d, std::string_view key) {
    auto p = d.property(key);
    if (!p || !std::holds_alternative<hid::Number>(*p)) return std::nullopt;
    return std::get<hid::Number>(*p).exact_int64();
  }
  static std::optional<bool> flag(const hid::Device& d, std::string_view key) {
    auto p = d.property(key);
    if (!p || !std::holds_alternative<bool>(*p)) return std::nullopt;
    return std::get<bool>(*p);
  }
};

// ---- listing ------------------------------------------------------------------------------

TEST_F(Evdev, KeyboardPropertiesComeFromTheBusTheIdsAndTheName) {
  // Each case plugs one keyboard and states the transport text and built-in flag expected from its
  // bus; an unknown bus value leaves both absent.
  struct Case {
    sim::EvdevDeviceSpec spec;
    std::string transport;
    std::optional<bool> built_in;
  };
  const std::vector<Case> cases = {
      {evdev_keyboard("Alpha Keys", BUS_USB, 0x05ac, 0x027e, "usb-0000:00:14.0-2/input0"), "USB", false},
      {evdev_keyboard("Beta Keys", BUS_BLUETOOTH, 0x004c, 0x0267, "a4:c3:f0:00:00:01", "f0:99:b6:00:00:02"),
       "Bluetooth", false},
      {evdev_keyboard("AT Translated Set 2 keyboard", BUS_I8042, 0x0001, 0x0001, "isa0060/serio0/input0"),
       "i8042", true},
      {evdev_keyboard("Laptop Keys", BUS_I2C, 0x04f3, 0x3000, "i2c-ELAN0001:00"), "I2C", true},
      {evdev_keyboard("Odd Keys", 0x42, 0x1, 0x2, "odd-bus-0"), "<absent>", std::nullopt},
  };
  for (const auto& c : cases) world->plug(c.spec);

  auto found = devices();
  // The loop below assumes found[i] lines up with cases[i] and with world->node(i).
  ASSERT_EQ(found.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].spec.name);
    const auto& d = *found[i];
    EXPECT_EQ(text(d, "Product"), cases[i].spec.name);
    EXPECT_EQ(text(d, "Transport"), cases[i].transport);
    EXPECT_EQ(flag(d, "Built-In"), cases[i].built_in);
    EXPECT_EQ(number(d, "VendorID"), cases[i].spec.id.vendor);
    EXPECT_EQ(number(d, "ProductID"), cases[i].spec.id.product);
    // LocationID is compared with location_id over the same bus, phys, uniq and node, so this
    // checks the property is wired up; EvdevLocation checks the formula itself.
    EXPECT_EQ(number(d, "LocationID"), evdev::location_id(cases[i].spec.id.bustype, cases[i].spec.phys,
                                                          cases[i].spec.uniq, world->node(i)));
    // No serial number is reported, not even for the case with a uniq value.
    EXPECT_EQ(d.property("SerialNumber"), std::nullopt);
  }
}

TEST_F(Evdev, OnlyDevicesWithTheLetterKeysAreKeyboardsInNodeNumberOrder) {
  // The second argument fixes the node number; plugging out of order makes the listing prove it
  // sorts by number: power button 0, Two 2, mouse 3, Ten 10, media keys 11.
  world->plug(evdev_keyboard("Ten", BUS_USB, 1, 1, "usb-1/input0"), 10);
  world->plug(evdev_mouse("Mouse with side keys", BUS_USB, "usb-2/input0"), 3);
  world->plug(evdev_power_button(), 0);
  world->plug(evdev_keyboard("Two", BUS_USB, 1, 2, "usb-3/input0"), 2);
  // Media keys of a keyboard: keys, but no letters.
  auto media = evdev_keyboard("Alpha Keys Consumer Control", BUS_USB, 1, 1, "usb-1/input1");
  media.keys = {KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_MUTE, KEY_PLAYPAUSE};
  world->plug(media, 11);

  auto names = [&](std::optional<hid::Matching> m) {
    std::vector<std::string> out;
    for (const auto& d : devices(m)) out.push_back(text(*d, "Product"));
    return out;
  };
  // Only Two and Ten carry letter keys; the mouse has keys too but matches only as a mouse.
  EXPECT_EQ(names(kKeyboards), (std::vector<std::string>{"Two", "Ten"}));
  EXPECT_EQ(names(kMice), (std::vector<std::string>{"Mouse with side keys"}));
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"Power Button", "Two", "Mouse with side keys",
                                                           "Ten", "Alpha Keys Consumer Control"}));
  // Listing opened each node only for a look.
  EXPECT_EQ(world->open_descriptors(), 0u);
}

TEST_F(Evdev, UnreadableNodesAreNotListed) {
  world->plug(evdev_keyboard("Mine", BUS_USB, 1, 1, "usb-1/input0"));
  // fail_open makes later opens of that node fail with the given errno; a node the process cannot
  // open is left out of the listing rather than failing it.
  auto locked_away = world->plug(evdev_keyboard("Not mine", BUS_USB, 1, 2, "usb-2/input0"));
  world->fail_open(locked_away, EACCES);
  auto found = devices();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(text(*found[0], "Product"), "Mine");
}

TEST(EvdevLocation, StableForAPortDistinctBetweenPorts) {
  using evdev::location_id;
  struct Case {
    const char* what;
    std::uint32_t a;
    std::uint32_t b;
    bool same;
  };
  // Each case computes two ids and states whether they should match: the interface suffix and the
  // node name do not count, a trailing /inputs is no interface suffix, the Bluetooth peer does
  // count, and without any path the node decides.
  const std::vector<Case> cases = {
      {"the same port after re-plugging, under another node",
       location_id(BUS_USB, "usb-0000:00:14.0-2/input0", "", "event4"),
       location_id(BUS_USB, "usb-0000:00:14.0-2/input0", "", "event9"), true},
      {"two identical keyboards on two ports",
       location_id(BUS_USB, "usb-0000:00:14.0-2/input0", "", "event4"),
       location_id(BUS_USB, "usb-0000:00:14.0-3/input0", "", "event5"), false},
      {"two interfaces of one keyboard", location_id(BUS_USB, "usb-0000:00:14.0-2/input0", "", "event4"),
       location_id(BUS_USB, "usb-0000:00:14.0-2/input1", "", "event5"), true},
      {"a port whose name ends like an interface",
       location_id(BUS_USB, "usb-0000:00:14.0-2/inputs", "", "event4"),
       location_id(BUS_USB, "usb-0000:00:14.0-2", "", "event4"), false},
      {"two Bluetooth keyboards on one adapter",
       location_id(BUS_BLUETOOTH, "a4:c3:f0:00:00:01", "f0:99:b6:00:00:02", "e1"),
       location_id(BUS_BLUETOOTH, "a4:c3:f0:00:00:01", "f0:99:b6:00:00:03", "e2"), false},
      {"one Bluetooth keyboard connecting again",
       location_id(BUS_BLUETOOTH, "a4:c3:f0:00:00:01", "f0:99:b6:00:00:02", "e1"),
       location_id(BUS_BLUETOOTH, "a4:c3:f0:00:00:01", "f0:99:b6:00:00:02", "e7"), true},
      {"two devices without a path", location_id(BUS_VIRTUAL, "", "", "event4"),
       location_id(BUS_VIRTUAL, "", "", "event5"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.same) << c.what;
}

// ---- seizing ------------------------------------------------------------------------------

TEST_F(Evdev, SeizingGrabsTheNodeAndClosingLetsGo) {
  // A seizing open makes one grab call with 1; grab_calls keeps each call's argument in order.
  auto kb = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  auto device = open_reading(hid::kOptionsSeizeDevice);
  EXPECT_EQ(world->grab_calls(kb), std::vector<int>{1});
  EXPECT_TRUE(world->grabbed(kb));

  // Another program reading the node gets nothing while the grab is held.
  int desktop = world->open(world->dir() + "/" + world->node(kb));
  ASSERT_GE(desktop, 0);
  EXPECT_EQ(world->key(kb, KEY_A, 1), 1u);
  ASSERT_TRUE(pump_until(1));
  input_event got;
  // While the grab is held the other reader's non-blocking read finds nothing and answers -EAGAIN,
  // a negative errno as the kernel seam answers.
  EXPECT_EQ(world->read(desktop, &got, sizeof got), -EAGAIN);

  EXPECT_EQ(device->close(hid::kOptionsNone), hid::kSuccess);
  // Closing adds a grab call of 0, and only the other program's reader remains on the node.
  EXPECT_EQ(world->grab_calls(kb), (std::vector<int>{1, 0}));
  EXPECT_FALSE(world->grabbed(kb));
  EXPECT_EQ(world->readers(kb), 1u);  // the other program's alone
  EXPECT_EQ(world->key(kb, KEY_B, 1), 1u);
  // A second close returns kNotOpen rather than succeeding again.
  EXPECT_EQ(device->close(hid::kOptionsNone), evdev::kNotOpen);
  world->close(desktop);
}

// Reads every record waiting on a reader's descriptor.
std::vector<std::pair<std::uint16_t, std::int32_t>> key_records(EvdevWorld& world, int fd) {
  // Drains the reader until a read returns less than one full record, such as -EAGAIN once empty,
  // keeping only key records as code and value pairs.
  std::vector<std::pair<std::uint16_t, std::int32_t>> out;
  input_event ev;
  while (world.read(fd, &ev, sizeof ev) == static_cast<long>(sizeof ev)) {
    if (ev.type == EV_KEY) out.emplace_back(ev.code, ev.value);
  }
  return out;
}

TEST_F(Evdev, AnOpenDeviceTellsItsHeldKeysAndLetsThemUpByHand) {
  auto kb = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  // The compositor reads the node too; it sees the keys go down before any lock begins.
  const int desktop = world->open(world->dir() + "/" + world->node(kb));
  ASSERT_GE(desktop, 0);
  // Shift goes down before the device is even listed, so the open must learn it from the kernel's
  // key state, not from events.
  world->key(kb, KEY_LEFTSHIFT, 1);
  auto device = devices().at(0);
  // Closed, it has nothing to ask the kernel with.
  EXPECT_FALSE(device->keys_down());
  ASSERT_EQ(device->open(hid::kOptionsNone), hid::kSuccess);
  EXPECT_TRUE(device->keys_down());
  world->key(kb, KEY_LEFTSHIFT, 0);
  EXPECT_FALSE(device->keys_down());

  world->key(kb, KEY_LEFTSHIFT, 1);
  world->key(kb, KEY_Q, 1);
  EXPECT_TRUE(device->keys_down());
  // Every held key comes up, Q before Shift, as the desktop reader's records show below.
  device->release_held_keys();
  EXPECT_FALSE(device->keys_down());
  // Every reader saw the keys come up, so nothing stays pressed for the compositor once the grab
  // follows.
  EXPECT_EQ(key_records(*world, desktop), (std::vector<std::pair<std::uint16_t, std::int32_t>>{
                                              {KEY_LEFTSHIFT, 1},
                                              {KEY_LEFTSHIFT, 0},
                                              {KEY_LEFTSHIFT, 1},
                                              {KEY_Q, 1},
                                              {KEY_Q, 0},
                                              {KEY_LEFTSHIFT, 0},
                                          }));
  // With no key held, the seizing open grabs at once with a single call.
  ASSERT_EQ(device->open(hid::kOptionsSeizeDevice), hid::kSuccess);
  EXPECT_EQ(world->grab_calls(kb), std::vector<int>{1});
  device->close(hid::kOptionsNone);
  // After close there is no descriptor to ask, so keys_down is false again.
  EXPECT_FALSE(device->keys_down());
  world->close(desktop);
}

TEST_F(Evdev, ASharedOpenDoesNotGrabUntilASeizingOne) {
  auto kb = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  // A shared open reads the node without grabbing; reopening the open device with seize adds the
  // grab without a second reader.
  auto device = open_reading(hid::kOptionsNone);
  EXPECT_TRUE(world->grab_calls(kb).empty());
  EXPECT_EQ(device->open(hid::kOptionsSeizeDevice), hid::kSuccess);
  EXPECT_EQ(world->grab_calls(kb), std::vector<int>{1});
  EXPECT_EQ(world->readers(kb), 1u);
  device->close(hid::kOptionsNone);
  // One close undoes the upgraded open entirely, grab included.
  EXPECT_EQ(world->grab_calls(kb), (std::vector<int>{1, 0}));
  // Shared again: no grab this time.
  EXPECT_EQ(device->open(hid::kOptionsNone), hid::kSuccess);
  device->close(hid::kOptionsNone);
  EXPECT_EQ(world->grab_calls(kb), (std::vector<int>{1, 0}));
  EXPECT_EQ(world->readers(kb), 0u);
}

TEST_F(Evdev, OpenFailuresMapToTheSeamsCodes) {
  // Each case starts from a fresh world with one listed keyboard, then breaks it before the open,
  // so only the failure mapping differs: another grab, EACCES, EPERM, a vanished node, a reused
  // node number and any other errno.
  struct Case {
    const char* what;
    std::function<void(EvdevWorld&, EvdevWorld::DeviceIndex)> arrange;
    hid::Return expected;
  };
  const std::vector<Case> cases = {
      {"grabbed by another program", [](EvdevWorld& w, auto d) { w.grab_elsewhere(d, true); },
       hid::kExclusiveAccess},
      {"node not readable", [](EvdevWorld& w, auto d) { w.fail_open(d, EACCES); }, hid::kNotPrivileged},
      {"opening not permitted", [](EvdevWorld& w, auto d) { w.fail_open(d, EPERM); }, hid::kNotPermitted},
      {"unplugged", [](EvdevWorld& w, auto d) { w.unplug(d); }, evdev::kNoDevice},
      {"node taken by another device",
       [](EvdevWorld& w, auto d) {
         // substr(5) strips the five-letter event prefix of the node name to get the number the
         // new device reuses.
         auto number = std::stoul(w.node(d).substr(5));
         w.unplug(d);
         // A different keyboard under the same node number must count as the old device being
         // gone.
         w.plug(evdev_keyboard("Someone else", BUS_USB, 9, 9, "usb-9/input0"), number);
       },
       evdev::kNoDevice},
      {"another error", [](EvdevWorld& w, auto d) { w.fail_open(d, EIO); }, hid::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = std::make_shared<EvdevWorld>();
    auto kb = w->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
    auto manager = evdev::make_hid(w, w->dir())->create_manager();
    manager->set_device_matching(kKeyboards);
    auto found = manager->copy_devices();
    ASSERT_TRUE(found && found->size() == 1);
    c.arrange(*w, kb);
    EXPECT_EQ((*found)[0]->open(hid::kOptionsSeizeDevice), c.expected);
    // Nothing stays open after a failed open.
    EXPECT_EQ(w->readers(kb), 0u);
    EXPECT_FALSE(w->grabbed(kb));
  }
}

TEST_F(Evdev, DroppingAnOpenDeviceClosesItsNode) {
  // Dropping the last reference to an open device closes its node and releases its grab without an
  // explicit close.
  auto kb = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  {
    auto device = open_reading(hid::kOptionsSeizeDevice);
    EXPECT_TRUE(world->grabbed(kb));
  }
  EXPECT_FALSE(world->grabbed(kb));
  EXPECT_EQ(world->open_descriptors(), 0u);
}

// ---- input values -------------------------------------------------------------------------

TEST_F(Evdev, KeyEventsBecomeKeyboardPageValues) {
  auto kb = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  auto device = open_reading();
  struct Case {
    std::uint16_t code;
    std::int32_t value;
    std::optional<std::uint32_t> usage;  // nothing: no value at all
  };
  // Letters run from usage 0x04 for A, so Z is 0x1D and U 0x18; digits 1 to 9 then 0 follow from
  // 0x1E; modifiers fill 0xE0 to 0xE7, left Control, Shift, Alt, Meta, then the right ones.
  const std::vector<Case> cases = {
      {KEY_A, 1, 0x04},
      {KEY_A, 2, std::nullopt},  // auto-repeat is no press
      {KEY_A, 0, 0x04},
      {KEY_Z, 1, 0x1D},
      {KEY_U, 1, 0x18},
      {KEY_1, 1, 0x1E},
      {KEY_9, 1, 0x26},
      {KEY_0, 1, 0x27},
      {KEY_ENTER, 1, 0x28},
      {KEY_ESC, 1, 0x29},
      {KEY_BACKSPACE, 1, 0x2A},
      {KEY_TAB, 1, 0x2B},
      {KEY_SPACE, 1, 0x2C},
      {KEY_MINUS, 1, 0x2D},
      {KEY_F12, 1, 0x45},
      {KEY_KP0, 1, 0x62},
      {KEY_102ND, 1, 0x64},
      {KEY_LEFTCTRL, 1, 0xE0},
      {KEY_LEFTSHIFT, 1, 0xE1},
      {KEY_LEFTALT, 1, 0xE2},
      {KEY_LEFTMETA, 1, 0xE3},
      {KEY_RIGHTCTRL, 1, 0xE4},
      {KEY_RIGHTSHIFT, 1, 0xE5},
      {KEY_RIGHTALT, 1, 0xE6},
      {KEY_RIGHTMETA, 1, 0xE7},
      {KEY_RIGHTMETA, 0, 0xE7},
      {KEY_PLAYPAUSE, 1, std::nullopt},  // a consumer key has no keyboard usage
  };
  std::vector<Seen> expected;
  for (const auto& c : cases) {
    world->key(kb, c.code, c.value);
    // A value is expected only for cases with a usage, carrying the event's own value, so a press
    // gives 1 and a release 0.
    if (c.usage) expected.push_back({device.get(), hid::kPageKeyboard, *c.usage, c.value});
  }
  // Records of other kinds are no key values.
  world->emit(kb, {evdev_record(EV_MSC, MSC_SCAN, 0x70004), evdev_record(EV_LED, LED_CAPSL, 1),
                   evdev_record(EV_SYN, SYN_REPORT, 0)});
  // The final B press shows the ignored records did not stall the stream.
  world->key(kb, KEY_B, 1);
  expected.push_back({device.get(), hid::kPageKeyboard, 0x05, 1});
  ASSERT_TRUE(pump_until(expected.size()));
  // The brief pump after the count is reached catches any extra value, such as one made from a
  // repeat or a non-key record.
  pump_briefly();
  EXPECT_EQ(seen, expected);
}

TEST_F(Evdev, UsageTableCoversTheLabelledKeysAndNothingTwice) {
  // Counts how many key codes below KEY_CNT map to each usage: every usage from 0x04 to 0x2C and
  // from 0xE0 to 0xE7 needs exactly one, and no code may land outside 4 to 0xE7 or share a usage.
  std::map<std::uint32_t, int> codes_per_usage;
  for (std::uint16_t code = 0; code < KEY_CNT; ++code)
    if (auto u = evdev::keyboard_usage(code)) ++codes_per_usage[*u];
  for (std::uint32_t usage = 0x04; usage <= 0x2C; ++usage) EXPECT_EQ(codes_per_usage[usage], 1) << usage;
  for (std::uint32_t usage = 0xE0; usage <= 0xE7; ++usage) EXPECT_EQ(codes_per_usage[usage], 1) << usage;
  for (const auto& [usage, n] : codes_per_usage) {
    EXPECT_EQ(n, 1) << "usage 0x" << std::hex << usage;
    EXPECT_TRUE(usage >= 4 && usage <= 0xE7) << usage;
  }
  // Both ends are unmapped: KEY_CNT is one past the last code and KEY_RESERVED is code zero.
  EXPECT_EQ(evdev::keyboard_usage(KEY_CNT), std::nullopt);
  EXPECT_EQ(evdev::keyboard_usage(KEY_RESERVED), std::nullopt);
}

TEST_F(Evdev, DroppedEventsResyncTheHeldKeysFromTheKernel) {
  auto kb = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  // A key held before the open is known, so its release is the only thing it reports. (A shared
  // open: a seizing one would first wait for the key to come up.)
  world->set_held(kb, {KEY_LEFTSHIFT});
  // Shift is already held at the open, so Control's press is the first value; Shift reports
  // nothing until it comes up.
  auto device = open_reading(hid::kOptionsNone);
  world->key(kb, KEY_LEFTCTRL, 1);
  ASSERT_TRUE(pump_until(1));

  // The kernel's buffer overflowed: meanwhile Control and Shift came up, Option and U went
  // down, and Q went down and up again (lost for good). What arrives before the next report
  // belongs to the lost stretch.
  world->set_held(kb, {KEY_U, KEY_LEFTALT});
  // SYN_DROPPED opens the lost stretch: the X press before the next SYN_REPORT never arrives, and
  // the held set is read back from the kernel instead.
  world->emit(kb, {evdev_record(EV_SYN, SYN_DROPPED, 0), evdev_record(EV_KEY, KEY_X, 1),
                   evdev_record(EV_SYN, SYN_REPORT, 0)});
  world->key(kb, KEY_B, 1);

  // The resync compares the kernel's held set with what the device knew: Control and Shift were
  // down and are now up, Alt and U are newly down; B then arrives as an ordinary event.
  const std::vector<Seen> expected = {
      {device.get(), 7, 0xE0, 1},
      // Releases first, then modifiers, then the rest: the chord keeps its order.
      {device.get(), 7, 0xE0, 0},
      {device.get(), 7, 0xE1, 0},
      {device.get(), 7, 0xE2, 1},
      {device.get(), 7, 0x18, 1},
      {device.get(), 7, 0x05, 1},
  };
  ASSERT_TRUE(pump_until(expected.size()));
  pump_briefly();
  EXPECT_EQ(seen, expected);
}

TEST_F(Evdev, ADeviceThatVanishesReleasesItsHeldKeysAndLetsGo) {
  // A seized device holding Control and J when unplugged reports releases for both, Control first,
  // then closes its node.
  auto kb = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  auto device = open_reading();
  world->key(kb, KEY_LEFTCTRL, 1);
  world->key(kb, KEY_J, 1);
  ASSERT_TRUE(pump_until(2));
  world->unplug(kb);
  ASSERT_TRUE(pump_until(4));
  pump_briefly();
  EXPECT_EQ(seen, (std::vector<Seen>{{device.get(), 7, 0xE0, 1},
                                     {device.get(), 7, 0x0D, 1},
                                     {device.get(), 7, 0xE0, 0},
                                     {device.get(), 7, 0x0D, 0}}));
  // The vanished node leaves no open descriptor even before the owner closes.
  EXPECT_EQ(world->open_descriptors(), 0u);
  // The owner's close still succeeds; opening again finds nothing.
  EXPECT_EQ(device->close(hid::kOptionsNone), hid::kSuccess);
  EXPECT_EQ(device->open(hid::kOptionsSeizeDevice), evdev::kNoDevice);
  device->unschedule(loop);
}

TEST_F(Evdev, ValuesWaitForTheLoopTheDeviceIsScheduledOn) {
  auto kb = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  auto device = open_reading();
  // Unscheduled, the device delivers nothing, but the press is not lost: it waits until the device
  // runs on a loop again.
  device->unschedule(loop);
  world->key(kb, KEY_A, 1);
  pump_briefly();
  EXPECT_TRUE(seen.empty());
  auto other = std::make_shared<RunLoop>();
  device->schedule(other);
  pump_briefly();
  EXPECT_TRUE(seen.empty());
  // Only running the loop the device is now scheduled on delivers the A press made while it was
  // unscheduled.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (seen.empty() && std::chrono::steady_clock::now() < end) other->run_slice(5ms);
  EXPECT_EQ(seen, (std::vector<Seen>{{device.get(), 7, 0x04, 1}}));
}

// ---- the manager's watch ------------------------------------------------------------------

TEST_F(Evdev, AnOpenManagerReadsEveryKeyboardAndFollowsPlugging) {
  auto a = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  auto mouse = world->plug(evdev_mouse("Mouse", BUS_USB, "usb-2/input0"));
  auto b = world->plug(evdev_keyboard("Beta Keys", BUS_BLUETOOTH, 2, 2, "hci0", "bt-1"));
  // A manager opened shared reads every matching keyboard, skips the mouse, grabs nothing and
  // keeps one watch on the device folder for plugging.
  auto manager = layer->create_manager();
  manager->set_device_matching(kKeyboards);
  manager->register_input_value_callback(recorder());
  manager->schedule(loop);
  ASSERT_EQ(manager->open(hid::kOptionsNone), hid::kSuccess);
  EXPECT_EQ(world->readers(a), 1u);
  EXPECT_EQ(world->readers(b), 1u);
  EXPECT_EQ(world->readers(mouse), 0u);
  EXPECT_TRUE(world->grab_calls(a).empty());
  EXPECT_EQ(world->folder_watchers(), 1u);

  world->key(a, KEY_A, 1);
  ASSERT_TRUE(pump_until(1));
  world->key(b, KEY_B, 1);
  ASSERT_TRUE(pump_until(2));
  // Values from different keyboards carry different sender pointers, so callers can tell the
  // devices apart.
  EXPECT_NE(seen[0].sender, seen[1].sender);

  // Plugged in later: read from then on. Unplugged: let go.
  auto c = world->plug(evdev_keyboard("Gamma Keys", BUS_USB, 3, 3, "usb-3/input0"));
  auto later_mouse = world->plug(evdev_mouse("Mouse 2", BUS_USB, "usb-4/input0"));
  // Waits in real time for the folder watch to notice the new node; the new mouse must stay
  // unread.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (world->readers(c) == 0 && std::chrono::steady_clock::now() < end) loop->run_slice(5ms);
  EXPECT_EQ(world->readers(c), 1u);
  EXPECT_EQ(world->readers(later_mouse), 0u);
  world->key(c, KEY_C, 1);
  ASSERT_TRUE(pump_until(3));
  // C is usage 0x06 and D 0x07, counting on from A at 0x04.
  EXPECT_EQ(seen[2].usage, 0x06u);

  world->unplug(b);
  end = std::chrono::steady_clock::now() + 10s;
  while (world->readers(b) != 0 && std::chrono::steady_clock::now() < end) loop->run_slice(5ms);
  EXPECT_EQ(world->readers(b), 0u);
  // After the unplug, keys from the remaining keyboard still arrive.
  world->key(a, KEY_D, 1);
  ASSERT_TRUE(pump_until(4));
  EXPECT_EQ(seen[3].usage, 0x07u);

  EXPECT_EQ(manager->close(hid::kOptionsNone), hid::kSuccess);
  manager->unschedule(loop);
  EXPECT_EQ(world->open_descriptors(), 0u);
  // A second close of the manager reports kNotOpen, as a device's does.
  EXPECT_EQ(manager->close(hid::kOptionsNone), evdev::kNotOpen);
}

TEST_F(Evdev, AManagerCatchesUpAfterItsFolderQueueOverflowed) {
  auto a = world->plug(evdev_keyboard("Alpha Keys", BUS_USB, 1, 1, "usb-1/input0"));
  auto manager = layer->create_manager();
  manager->set_device_matching(kKeyboards);
  manager->schedule(loop);
  ASSERT_EQ(manager->open(hid::kOptionsNone), hid::kSuccess);
  // Changes whose folder records were lost, then the overflow record.
  world->lose_folder_records(true);
  world->unplug(a);
  auto b = world->plug(evdev_keyboard("Beta Keys", BUS_USB, 2, 2, "usb-2/input0"));
  // While folder records are lost the manager misses both the unplug and the new keyboard.
  pump_briefly();
  EXPECT_EQ(world->readers(b), 0u);
  world->lose_folder_records(false);
  // The overflow record makes the manager catch up as a fresh listing would: it opens B and lets
  // go of A.
  world->folder_event(IN_Q_OVERFLOW, "");
  auto end = std::chrono::steady_clock::now() + 10s;
  while (world->readers(b) == 0 && std::chrono::steady_clock::now() < end) loop->run_slice(5ms);
  EXPECT_EQ(world->readers(b), 1u);
  EXPECT_EQ(world->readers(a), 0u);
  manager->close(hid::kOptionsNone);
  manager->unschedule(loop);
  EXPECT_EQ(world->open_descriptors(), 0u);
}

TEST_F(Evdev, AManagerFailsOnlyWhenNoKeyboardMayBeRead) {
  struct Case {
    const char* what;
    std::vector<int> open_errors;  // one keyboard each; 0 opens
    hid::Return expected;
  };
  // The open fails only when every keyboard is refused, with the refusal's code; one readable
  // keyboard, or none to read at all, is success.
  const std::vector<Case> cases = {
      {"no keyboards at all", {}, hid::kSuccess},
      {"every keyboard refused", {EACCES, EACCES}, hid::kNotPrivileged},
      {"every keyboard not permitted", {EPERM}, hid::kNotPermitted},
      {"one of two refused", {EACCES, 0}, hid::kSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = std::make_shared<EvdevWorld>();
    std::vector<EvdevWorld::DeviceIndex> kbs;
    for (std::size_t i = 0; i < c.open_errors.size(); ++i)
      kbs.push_back(w->plug(evdev_keyboard("K" + std::to_string(i), BUS_USB, 1, static_cast<std::uint16_t>(i),
                                           "usb-" + std::to_string(i) + "/input0")));
    auto manager = evdev::make_hid(w, w->dir())->create_manager();
    manager->set_device_matching(kKeyboards);
    // Listed while they could be read; refused at the open.
    for (std::size_t i = 0; i < kbs.size(); ++i) w->fail_open(kbs[i], c.open_errors[i]);
    EXPECT_EQ(manager->open(hid::kOptionsNone), c.expected);
    // A failed open leaves nothing open, and a close afterwards must still leave no descriptors.
    if (c.expected != hid::kSuccess) {
      EXPECT_EQ(w->open_descriptors(), 0u);
    }
    manager->close(hid::kOptionsNone);
    EXPECT_EQ(w->open_descriptors(), 0u);
  }
}

// ---- access -------------------------------------------------------------------------------

TEST(EvdevAccess, AnsweredFromWhatTheProcessCanOpen) {
  struct Case {
    const char* what;
    bool folder;
    std::vector<int> open_errors;  // one device each; 0 opens
    hid::Access expected;
  };
  // Access is Unknown when there is nothing to try, Granted when any event node opens and Denied
  // when all refuse; request_access answers true only for Granted.
  const std::vector<Case> cases = {
      {"no input folder", false, {}, hid::Access::Unknown},
      {"no event devices", true, {}, hid::Access::Unknown},
      {"one readable device", true, {EACCES, 0}, hid::Access::Granted},
      {"none readable", true, {EACCES, EPERM}, hid::Access::Denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = std::make_shared<EvdevWorld>();
    for (std::size_t i = 0; i < c.open_errors.size(); ++i) {
      // Power buttons serve as plain event nodes here; only whether they open matters.
      auto d = w->plug(evdev_power_button());
      w->fail_open(d, c.open_errors[i]);
    }
    // A missing folder answers Unknown, just like an empty one.
    auto layer = evdev::make_hid(w, c.folder ? w->dir() : "/fake/nowhere");
    EXPECT_EQ(layer->check_access(), c.expected);
    EXPECT_EQ(layer->request_access(), c.expected == hid::Access::Granted);
    EXPECT_EQ(w->open_descriptors(), 0u);
  }
}

// ---- the real kernel seam -----------------------------------------------------------------

class SystemKernel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // The real kernel seam, exercised against an ordinary file, a fifo and an inotify watch in a
  // temporary folder.
  std::shared_ptr<evdev::Kernel> kernel = evdev::system_kernel();
  lumarel::testing::TempDir tmp_{"lumarel-evdev"};
  std::string dir_ = tmp_.path();
};

TEST_F(SystemKernel, AnswersAsTheSystemCallsDo) {
  std::ofstream(dir_ + "/event0") << "not a device";
  // list returns nullopt for a missing folder, and open returns a negative errno instead of
  // setting errno.
  auto names = kernel->list(dir_);
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "event0"), names->end());
  EXPECT_EQ(kernel->list(dir_ + "/missing"), std::nullopt);
  EXPECT_EQ(kernel->open(dir_ + "/missing"), -ENOENT);

  int fd = kernel->open(dir_ + "/event0");
  ASSERT_GE(fd, 0);
  // Opened nodes are non-blocking and close-on-exec, and an evdev ioctl on a regular file answers
  // -ENOTTY.
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  input_id id{};
  EXPECT_EQ(kernel->ioctl(fd, EVIOCGID, &id), -ENOTTY);
  char buffer[64];
  // Twelve bytes: the length of the text written to the file.
  EXPECT_EQ(kernel->read(fd, buffer, sizeof buffer), 12);
  EXPECT_EQ(kernel->close(fd), 0);
  EXPECT_EQ(kernel->close(fd), -EBADF);

  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // Holding the fifo open for writing makes the empty non-blocking read answer -EAGAIN instead of
  // end of file.
  int writer_keeper = ::open((dir_ + "/fifo").c_str(), O_RDWR | O_NONBLOCK);
  int reader = kernel->open(dir_ + "/fifo");
  ASSERT_GE(reader, 0);
  EXPECT_EQ(kernel->read(reader, buffer, sizeof buffer), -EAGAIN);
  kernel->close(reader);
  ::close(writer_keeper);
}

TEST_F(SystemKernel, FolderWatchReportsNodesComingAndGoing) {
  // watch_folder also answers a missing folder with a negative errno.
  EXPECT_EQ(kernel->watch_folder(dir_ + "/missing", IN_CREATE), -ENOENT);
  int fd = kernel->watch_folder(dir_, IN_CREATE | IN_DELETE);
  ASSERT_GE(fd, 0);
  // Aligned for inotify_event, though each header is still copied out with memcpy before its
  // fields are read.
  alignas(inotify_event) char buffer[4096];
  EXPECT_EQ(kernel->read(fd, buffer, sizeof buffer), -EAGAIN);
  std::ofstream(dir_ + "/event7").put('x');
  std::filesystem::remove(dir_ + "/event7");
  long n = kernel->read(fd, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  std::vector<std::pair<std::uint32_t, std::string>> records;
  // Each record is the fixed header followed by ev.len bytes of zero-padded name, so the next one
  // starts the header size plus len later.
  for (long at = 0; at < n;) {
    inotify_event ev;
    std::memcpy(&ev, buffer + at, sizeof ev);
    records.emplace_back(ev.mask,
                         std::string(buffer + at + sizeof ev, ::strnlen(buffer + at + sizeof ev, ev.len)));
    at += static_cast<long>(sizeof ev + ev.len);
  }
  // Creating then removing event7 yields exactly a create and a delete record, in that order.
  EXPECT_EQ(records, (std::vector<std::pair<std::uint32_t, std::string>>{{IN_CREATE, "event7"},
                                                                         {IN_DELETE, "event7"}}));
  kernel->close(fd);
}

}  // namespace
}  // namespace platform
