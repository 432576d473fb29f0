/*
 * Exercises the keyboard listing, description, key-value handling, seizing, watching and access
 * checks of keylock::mac_hid against a simulated HID world that ScopedHid installs for each test.
 * Tests add devices to that world, call the code under test, and then assert on what the world
 * reports: which devices are open, seized or scheduled, and how many managers are still alive. Key
 * presses reach seize and watch callbacks on a worker thread, so results go into Recorders that
 * wait for a given count. The time-limit tests install a manual clock, which lets the five second
 * limit be crossed at a chosen moment instead of by sleeping.
 */
#include "keylock/hid_keyboards.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "lumarel/testing/key_events.hpp"
#include "platform/sim/hid.hpp"

namespace keylock::mac_hid {
namespace {

using namespace std::chrono_literals;
using lumarel::testing::eventually;
using lumarel::testing::Recorder;
using platform::hid::Number;
using platform::hid::Property;
using platform::sim::HidDeviceSpec;
using platform::sim::HidWorld;
using platform::sim::keyboard_spec;

class MacHid : public ::testing::Test {
 protected:
  // Members are initialised in declaration order and scoped is built from world, so world must
  // stay declared first; swapping them would hand ScopedHid an empty pointer.
  std::shared_ptr<HidWorld> world = std::make_shared<HidWorld>();
  platform::hid::ScopedHid scoped{world};

  // The lambda captures r by reference, so the Recorder must outlive every watch given this
  // callback, and with it every call made from the worker thread.
  SharedEdgeCallback edge_recorder(Recorder<std::pair<detect::Edge, std::uint32_t>>& r) {
    return std::make_shared<const EdgeCallback>([&r](detect::Edge e, std::uint32_t k) { r.add({e, k}); });
  }
};

// ---- describe -----------------------------------------------------------------------------

struct DescribeCase {
  // Label printed with a failing case, the properties the simulated device reports, and the
  // Keyboard that describe must build from them.
  const char* what;
  // std::less<> makes the map transparent, so lookups can use a string_view or a const char*
  // without building a std::string.
  std::map<std::string, Property, std::less<>> props;
  Keyboard expected;
};

TEST_F(MacHid, DescribeReadsKindNameAndId) {
  using K = KeyboardKind;
  // Read from these cases, the id is hid:vendor:product:location in lowercase hex, padded to 4, 4
  // and 8 digits but never cut, so VendorID 0x12345 gives 12345 and LocationID -1 gives
  // ffffffffffffffff. Strings and non-integral reals count as 0, while the real 16.0 gives 0010.
  // Transport names match case-sensitively. Built-In true outranks any transport. A missing,
  // non-string or all-blank Product, Unicode spaces included, falls back to Keyboard, or to
  // Built-in keyboard for built-ins.
  const std::vector<DescribeCase> cases = {
      {"built-in flag wins over USB",
       {{"Built-In", true},
        {"Transport", std::string("USB")},
        {"Product", std::string("Magic")},
        {"VendorID", Number::integer(0x5ac)},
        {"ProductID", Number::integer(0x27e)}},
       {"hid:05ac:027e:00000000", "Magic", K::BuiltIn}},
      {"lowercase usb is other",
       {{"Transport", std::string("usb")}},
       {"hid:0000:0000:00000000", "Keyboard", K::Other}},
      {"USB", {{"Transport", std::string("USB")}}, {"hid:0000:0000:00000000", "Keyboard", K::Usb}},
      {"SPI is built in",
       {{"Transport", std::string("SPI")}},
       {"hid:0000:0000:00000000", "Built-in keyboard", K::BuiltIn}},
      {"FIFO is built in",
       {{"Transport", std::string("FIFO")}},
       {"hid:0000:0000:00000000", "Built-in keyboard", K::BuiltIn}},
      {"I2C is built in",
       {{"Transport", std::string("I2C")}},
       {"hid:0000:0000:00000000", "Built-in keyboard", K::BuiltIn}},
      {"AID is built in",
       {{"Transport", std::string("AID")}},
       {"hid:0000:0000:00000000", "Built-in keyboard", K::BuiltIn}},
      {"Bluetooth Low Energy",
       {{"Transport", std::string("Bluetooth Low Energy")}},
       {"hid:0000:0000:00000000", "Keyboard", K::Bluetooth}},
      {"Bluetooth",
       {{"Transport", std::string("Bluetooth")}},
       {"hid:0000:0000:00000000", "Keyboard", K::Bluetooth}},
      {"bluetooth in lowercase",
       {{"Transport", std::string("bluetooth")}},
       {"hid:0000:0000:00000000", "Keyboard", K::Other}},
      {"no properties at all", {}, {"hid:0000:0000:00000000", "Keyboard", K::Other}},
      {"Built-In false", {{"Built-In", false}}, {"hid:0000:0000:00000000", "Keyboard", K::Other}},
      {"Built-In as a number is absent",
       {{"Built-In", Number::integer(1)}},
       {"hid:0000:0000:00000000", "Keyboard", K::Other}},
      {"product of spaces",
       {{"Product", std::string("   ")}},
       {"hid:0000:0000:00000000", "Keyboard", K::Other}},
      {"product of spaces on a built-in",
       {{"Product", std::string(" \t\u00a0\u3000")}, {"Built-In", true}},
       {"hid:0000:0000:00000000", "Built-in keyboard", K::BuiltIn}},
      {"trailing space kept",
       {{"Product", std::string(" Keys ")}},
       {"hid:0000:0000:00000000", " Keys ", K::Other}},
      {"product as a number is absent",
       {{"Product", Number::integer(7)}},
       {"hid:0000:0000:00000000", "Keyboard", K::Other}},
      {"VendorID as a string is 0",
       {{"VendorID", std::string("05ac")}, {"ProductID", Number::integer(0x1)}},
       {"hid:0000:0001:00000000", "Keyboard", K::Other}},
      {"VendorID not an exact integer is 0",
       {{"VendorID", Number::real(1.5)}, {"ProductID", Number::real(16.0)}},
       {"hid:0000:0010:00000000", "Keyboard", K::Other}},
      {"negative LocationID is 16 digits",
       {{"LocationID", Number::integer(-1)}},
       {"hid:0000:0000:ffffffffffffffff", "Keyboard", K::Other}},
      {"long values in full",
       {{"VendorID", Number::integer(0x12345)}, {"LocationID", Number::integer(0x1A2B3C4D5E)}},
       {"hid:12345:0000:1a2b3c4d5e", "Keyboard", K::Other}},
  };
  for (const auto& c : cases) {
    HidDeviceSpec spec;
    spec.properties = c.props;
    world->add_device(spec);
  }
  // keyboards() sorts and drops repeated ids, as the listing test shows, so the raw set is read
  // here instead to pair each device with its case by index.
  auto set = DeviceSet::keyboards();
  ASSERT_TRUE(set);
  // Every case must be listed, so a default HidDeviceSpec has to pass the keyboard filter; a count
  // mismatch would also shift the index pairing below.
  ASSERT_EQ(set->devices.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(describe(*set->devices[i]), cases[i].expected) << cases[i].what;
}

// ---- listing -------------------------------------------------------------------------------

TEST_F(MacHid, ListingSortsBuiltInFirstThenByNameBytesAndDropsRepeatedIds) {
  // keyboard_spec takes name, transport, vendor, product and location in that order, so vendor 3,
  // product 3 and location 3 give hid:0003:0003:00000003.
  world->add_device(keyboard_spec("Zed", "USB", 1, 1, 1));
  world->add_device(keyboard_spec("apple", "Bluetooth", 2, 2, 2));  // lowercase sorts after Z
  world->add_device(keyboard_spec("Internal", "SPI", 3, 3, 3));
  world->add_device(keyboard_spec("Zed", "USB", 4, 4, 4));  // equal key: set order kept
  // A second interface of the first device under another name and kind: not a neighbour after
  // sorting, still the same keyboard.
  world->add_device(keyboard_spec("Alpha", "Bluetooth", 1, 1, 1));
  // The same device twice under its own name: neighbours.
  world->add_device(keyboard_spec("Zed", "USB", 4, 4, 4));
  HidDeviceSpec mouse = keyboard_spec("Mouse", "USB", 9, 9, 9);
  mouse.usage = platform::hid::kUsageMouse;
  world->add_device(mouse);
  HidDeviceSpec media = keyboard_spec("Media keys", "USB", 8, 8, 8);
  media.usage_page = platform::hid::kPageConsumer;
  world->add_device(media);

  // Built-in first, then names compared as bytes, so Alpha and Zed come before apple. The sort
  // keeps set order for equal keys, and after sorting only the first entry of each id survives.
  // That is why Alpha, added later, keeps id 0001 while the first Zed is dropped, and the two 0004
  // Zeds become one. The mouse usage and the consumer page filter out the last two devices.
  std::vector<Keyboard> expected = {
      {"hid:0003:0003:00000003", "Internal", KeyboardKind::BuiltIn},
      {"hid:0001:0001:00000001", "Alpha", KeyboardKind::Bluetooth},
      {"hid:0004:0004:00000004", "Zed", KeyboardKind::Usb},
      {"hid:0002:0002:00000002", "apple", KeyboardKind::Bluetooth},
  };
  EXPECT_EQ(keyboards(), expected);
}

// Two failure levels: a manager that copies no devices still gives a DeviceSet, just an empty one,
// while a missing manager gives no set at all. In both cases keyboards() returns an empty list
// rather than an error.
TEST_F(MacHid, ListingIsEmptyWithoutAManagerOrADeviceSet) {
  world->add_device(keyboard_spec("K", "USB", 1, 1, 1));
  world->set_copy_devices_gives_nothing(true);
  EXPECT_TRUE(keyboards().empty());
  {
    auto set = DeviceSet::keyboards();
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->devices.empty());
  }

  world->set_manager_available(false);
  EXPECT_TRUE(keyboards().empty());
  EXPECT_FALSE(DeviceSet::keyboards());
  // Neither failed attempt may leave a manager behind.
  EXPECT_EQ(world->managers_alive(), 0u);
}

// ---- open_error ----------------------------------------------------------------------------

const Error kDenied = Error::permission_denied("the keyboard helper isn't allowed in Input Monitoring yet");

// What a failed open of this code gives.
struct CodeCase {
  platform::hid::Return code;
  Error expected;
};

// Two codes map to the same permission error. One maps to the exclusive-use message naming the
// device. Every other code, 0 included, gives the generic failure with the code in lowercase hex
// without padding, so 0x1 prints as 0x1 and not 0x00000001.
TEST(MacHidOpenError, MapsCodesToKindsAndTexts) {
  const std::vector<CodeCase> cases = {
      {0xE00002C1, kDenied},
      {0xE00002E2, kDenied},
      {0xE00002C5, Error::failed("another app already has exclusive use of Magic Keys")},
      {0xE00002BC, Error::failed("couldn't take over Magic Keys (error 0xe00002bc)")},
      {0x1, Error::failed("couldn't take over Magic Keys (error 0x1)")},
      {0x0, Error::failed("couldn't take over Magic Keys (error 0x0)")},
      {0xFFFFFFFF, Error::failed("couldn't take over Magic Keys (error 0xffffffff)")},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.code, "Magic Keys"), c.expected) << c.code;
}

// ---- on_value / on_watch_value -------------------------------------------------------------

platform::hid::Value key_value(std::uint32_t usage, std::int64_t state,
                               std::uint32_t page = platform::hid::kPageKeyboard) {
  // The element is always set here; the missing-element case builds its Value directly with
  // std::nullopt.
  return {platform::hid::Element{page, usage}, state};
}

// Each case gets a fresh SeizeState, so modifier state never carries over between cases. Escape
// fires when U (24) is pressed while a Control (224 or 228) and an Option (226 or 230) are both
// held on the keyboard page. With only one of them held, or after Option is released, U is an
// ordinary key.
TEST(MacHidOnValue, LabelsPressesAndRecognisesTheEscapeChord) {
  struct Step {
    std::uint32_t usage;
    std::int64_t state;
    std::uint32_t page = platform::hid::kPageKeyboard;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Event> expected;
  };
  // Usages 4 to 29 label as A to Z and 30 to 39 as 1 to 9 then 0. The Shift and Command usages
  // 225, 227, 229 and 231, plus 45 and 223, all show as a dot. Releases, usages 0, 1, 3, 232 and
  // 0xFFFF, and other pages give nothing.
  const std::vector<Case> cases = {
      {"Control+Option+U", {{224, 1}, {226, 1}, {24, 1}}, {Event::escape()}},
      {"right-hand modifiers", {{228, 1}, {230, 1}, {24, 1}}, {Event::escape()}},
      {"Control+U", {{224, 1}, {24, 1}}, {Event::key("U")}},
      {"Option+U", {{226, 1}, {24, 1}}, {Event::key("U")}},
      {"chord then released Option", {{224, 1}, {226, 1}, {226, 0}, {24, 1}}, {Event::key("U")}},
      {"modifiers alone", {{224, 1}, {226, 1}, {228, 1}, {230, 1}, {224, 0}, {226, 0}}, {}},
      {"Shift and Command",
       {{225, 1}, {227, 1}, {229, 1}, {231, 1}},
       {Event::key("·"), Event::key("·"), Event::key("·"), Event::key("·")}},
      {"releases", {{4, 0}, {24, 0}, {225, 0}, {40, 0}}, {}},
      {"letters and digits",
       {{4, 1}, {29, 1}, {30, 1}, {38, 1}, {39, 1}},
       {Event::key("A"), Event::key("Z"), Event::key("1"), Event::key("9"), Event::key("0")}},
      {"named keys",
       {{40, 1}, {41, 1}, {42, 1}, {43, 1}, {44, 1}, {45, 1}, {223, 1}},
       {Event::key("⏎"), Event::key("Esc"), Event::key("⌫"), Event::key("Tab"), Event::key("space"),
        Event::key("·"), Event::key("·")}},
      {"unlabelled usages", {{0, 1}, {1, 1}, {3, 1}, {232, 1}, {0xFFFF, 1}}, {}},
      {"other usage pages",
       {{24, 1, platform::hid::kPageConsumer}, {4, 1, platform::hid::kPageGenericDesktop}},
       {}},
      {"modifiers of another page do not count",
       {{224, 1, platform::hid::kPageConsumer}, {226, 1}, {24, 1}},
       {Event::key("U")}},
      {"any non-zero value is a press", {{224, 2}, {226, -1}, {24, 7}}, {Event::escape()}},
  };
  for (const auto& c : cases) {
    std::vector<Event> got;
    SeizeState state{std::make_shared<const EventCallback>([&](const Event& e) { got.push_back(e); })};
    // The test passes 0 and nullptr for the middle two arguments; the expected results depend only
    // on state and the value.
    for (const auto& s : c.steps) on_value(state, 0, nullptr, key_value(s.usage, s.state, s.page));
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// A value without an element never reaches the callback. An exception from the callback must not
// escape on_value or block the next value, so both later presses arrive and calls reaches 2.
TEST(MacHidOnValue, MissingElementAndThrowingCallbackAreHarmless) {
  int calls = 0;
  SeizeState state{std::make_shared<const EventCallback>([&](const Event&) {
    ++calls;
    throw std::runtime_error("owner failed");
  })};
  on_value(state, 0, nullptr, platform::hid::Value{std::nullopt, 1});
  EXPECT_EQ(calls, 0);
  on_value(state, 0, nullptr, key_value(4, 1));
  on_value(state, 0, nullptr, key_value(5, 1));
  EXPECT_EQ(calls, 2);
}

// No modifier state here. Usage 1 pressed gives Rollover and released gives nothing. Keys such as
// 4 and 223 give Down for any non-zero value and Up for 0. Usage 3, the modifiers 224 to 231,
// other pages and a missing element give no edge.
TEST(MacHidOnWatchValue, TurnsValuesIntoEdges) {
  using E = detect::Edge;
  struct Case {
    platform::hid::Value value;
    std::vector<std::pair<E, std::uint32_t>> expected;
  };
  const std::vector<Case> cases = {
      {key_value(1, 1), {{E::Rollover, 1}}},
      {key_value(1, 0), {}},
      {key_value(4, 1), {{E::Down, 4}}},
      {key_value(4, 0), {{E::Up, 4}}},
      {key_value(223, 5), {{E::Down, 223}}},
      {key_value(3, 1), {}},
      {key_value(224, 1), {}},
      {key_value(231, 0), {}},
      {key_value(4, 1, platform::hid::kPageConsumer), {}},
      {platform::hid::Value{std::nullopt, 1}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<E, std::uint32_t>> got;
    auto cb = std::make_shared<const EdgeCallback>([&](E e, std::uint32_t k) { got.push_back({e, k}); });
    on_watch_value(cb, 0, nullptr, c.value);
    EXPECT_EQ(got, c.expected) << (c.value.element ? c.value.element->usage : 0);
  }
}

// ---- seize -----------------------------------------------------------------------------------

class MacHidSeize : public MacHid {
 protected:
  // Three keyboards with the ids hid:05ac:027e:00000100, hid:046d:b342:00000200 and
  // hid:0001:0002:00000300, plus a mouse that no seizure or watch may open.
  void SetUp() override {
    a = world->add_device(keyboard_spec("Alpha", "USB", 0x5ac, 0x27e, 0x100));
    b = world->add_device(keyboard_spec("Beta", "Bluetooth Low Energy", 0x46d, 0xb342, 0x200));
    c = world->add_device(keyboard_spec("Gamma", "USB", 0x1, 0x2, 0x300));
    HidDeviceSpec mouse = keyboard_spec("Mouse", "USB", 9, 9, 9);
    mouse.usage = platform::hid::kUsageMouse;
    m = world->add_device(mouse);
  }

  // The mouse is checked too, so an accidental open of a non-keyboard is caught.
  void expect_all_released() {
    for (auto d : {a, b, c, m}) {
      EXPECT_FALSE(world->is_open(d)) << d;
      EXPECT_FALSE(world->is_seized(d)) << d;
      EXPECT_FALSE(world->is_scheduled(d)) << d;
    }
  }

  // Runs take (a seizure or a watch) on manual time while every open takes 6 s, and moves the
  // clock to the 5 s limit once the caller waits for the report and the worker for its open.
  template <class F>
  auto past_the_time_limit(F take) {
    // The manual clock stays installed until the fixture is destroyed, so later advances in the
    // test also drive the worker.
    manual_time.emplace(clock);
    // 6 s is longer than the limit, so no open can finish before the clock moves.
    world->set_open_delay(6s);
    std::thread mover([&] {
      // One pending open plus two clock waiters means both the caller and the worker are blocked
      // on the manual clock. Advancing earlier could let one of them start waiting after the jump
      // and miss the deadline.
      ASSERT_TRUE(eventually([&] { return world->opens_waiting() == 1 && clock->waiting() == 2; }));
      clock->advance(5s);
    });
    auto result = take();
    // Joined before returning so the thread never outlives the references it captured.
    mover.join();
    return result;
  }

  HidWorld::DeviceIndex a = 0, b = 0, c = 0, m = 0;
  Recorder<Event> events;
  // Created up front but only installed by past_the_time_limit; other tests run on the default
  // clock.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::optional<platform::ScopedClock> manual_time;
};

// An empty id list means every keyboard: a, b and c are seized and scheduled, while the mouse is
// never even opened.
TEST_F(MacHidSeize, EmptyListSeizesEveryKeyboardAndDropReleasesThem) {
  auto lock = seize({}, lumarel::testing::recording(events));
  ASSERT_TRUE(lock) << lock.error().message();
  for (auto d : {a, b, c}) {
    EXPECT_TRUE(world->is_seized(d));
    EXPECT_TRUE(world->is_scheduled(d));
  }
  EXPECT_FALSE(world->is_open(m));
  EXPECT_TRUE(lock->alive());

  lock->release();
  EXPECT_FALSE(lock->alive());
  expect_all_released();
  lock->release();  // a second drop finds nothing to do
}

TEST_F(MacHidSeize, ChosenIdsSeizeOnlyThoseAndDuplicatesOfAnIdAllGo) {
  // The twin copies Beta's vendor, product and location, so one requested id must seize both
  // devices.
  auto twin = world->add_device(keyboard_spec("Beta twin", "USB", 0x46d, 0xb342, 0x200));
  {
    // The word all next to a real id adds nothing here, since a and c stay closed.
    auto lock = seize({"hid:046d:b342:00000200", "all"}, lumarel::testing::recording(events));
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(world->is_seized(b));
    EXPECT_TRUE(world->is_seized(twin));
    EXPECT_FALSE(world->is_open(a));
    EXPECT_FALSE(world->is_open(c));
  }
  // Leaving the scope destroys the lock, which must release everything just as release() does.
  expect_all_released();
  EXPECT_FALSE(world->is_open(twin));
}

// An unknown id, all on its own, and Alpha's id in uppercase all match nothing, so id matching is
// exact and case-sensitive.
TEST_F(MacHidSeize, UnknownIdsGiveNoKeyboards) {
  for (std::vector<std::string> ids :
       {std::vector<std::string>{"hid:dead:beef:00000000"}, std::vector<std::string>{"all"},
        std::vector<std::string>{"HID:05AC:027E:00000100"}}) {
    auto lock = seize(ids, lumarel::testing::recording(events));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), Error::Kind::NoKeyboards);
  }
  expect_all_released();
}

// Devices are opened in turn. a is opened once and closed again when b fails, c is never tried,
// and the error names the failing device by its Product.
TEST_F(MacHidSeize, SecondOfThreeHeldElsewhereClosesTheFirstAgain) {
  world->hold_elsewhere(b, true);
  auto lock = seize({}, lumarel::testing::recording(events));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), Error::failed("another app already has exclusive use of Beta"));
  EXPECT_EQ(world->opens_so_far(a), 1u);
  EXPECT_EQ(world->opens_so_far(c), 0u);
  expect_all_released();
}

// A device already seized by the first lock counts as held elsewhere for the second seize, which
// must close what it opened without disturbing the first seizure.
TEST_F(MacHidSeize, ASeizedKeyboardCannotBeSeizedTwice) {
  auto first = seize({"hid:0001:0002:00000300"}, lumarel::testing::recording(events));
  ASSERT_TRUE(first);
  auto second = seize({}, lumarel::testing::recording(events));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::failed("another app already has exclusive use of Gamma"));
  EXPECT_TRUE(world->is_seized(c));
  EXPECT_FALSE(world->is_open(a));
  EXPECT_FALSE(world->is_open(b));
}

// Each code is set on c, the last device, so a and b are opened and must be closed again every
// round. The messages follow open_error with Gamma as the name.
TEST_F(MacHidSeize, OpenFailuresGiveTheirErrors) {
  for (const auto& k : std::vector<CodeCase>{
           {platform::hid::kNotPrivileged, kDenied},
           {platform::hid::kNotPermitted, kDenied},
           {platform::hid::kError, Error::failed("couldn't take over Gamma (error 0xe00002bc)")}}) {
    world->fail_open(c, k.code);
    auto lock = seize({}, lumarel::testing::recording(events));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), k.expected);
    expect_all_released();
  }
}

TEST_F(MacHidSeize, WithoutAManagerTheInputDevicesAreUnavailable) {
  world->set_manager_available(false);
  auto lock = seize({}, lumarel::testing::recording(events));
  ASSERT_FALSE(lock);
  // Without a manager the error is a general failure, not NoKeyboards.
  EXPECT_EQ(lock.error(), Error::failed("the input devices are unavailable"));
}

// Modifier state is shared by the whole seizure: Control on a, Option on b and U on c make an
// escape. Releasing 228 clears Control even though 224 is still down, so the next U is a plain
// key. Releases give no event, hence three events.
TEST_F(MacHidSeize, ModifiersAreSharedAcrossDevicesAndCallbacksRunOnTheWorker) {
  Recorder<std::string> threads;
  auto cb = std::make_shared<const EventCallback>([&](const Event& e) {
    threads.add(platform::thread_name());
    events.add(e);
  });
  auto lock = seize({}, cb);
  ASSERT_TRUE(lock);
  world->press(a, 224);  // Control on Alpha
  world->press(b, 226);  // Option on Beta
  world->press(c, 24);   // U on Gamma
  world->release(c, 24);
  world->press(a, 228);  // a second Control, then one of the two released
  world->release(a, 228);
  world->press(c, 24);
  world->press(b, 4);
  ASSERT_TRUE(events.wait_for(3));
  EXPECT_EQ(events.items(), (std::vector<Event>{Event::escape(), Event::key("U"), Event::key("A")}));
  // Every callback must run on the worker thread named keylock-hid, never on the thread that
  // pressed.
  for (const auto& t : threads.items()) EXPECT_EQ(t, "keylock-hid");
}

// While a is seized its keys go only to the seizure, so the watch sees 6 from b but not 5 from a.
// After the release, a's key 7 reaches the watch again.
TEST_F(MacHidSeize, ASeizedKeyboardsKeysReachOnlyTheSeizure) {
  Recorder<std::pair<detect::Edge, std::uint32_t>> edges;
  auto w = watch(edge_recorder(edges));
  ASSERT_TRUE(w);
  auto lock = seize({"hid:05ac:027e:00000100"}, lumarel::testing::recording(events));
  ASSERT_TRUE(lock);
  world->press(a, 5);
  world->press(b, 6);
  ASSERT_TRUE(events.wait_for(1));
  ASSERT_TRUE(edges.wait_for(1));
  lock->release();
  world->press(a, 7);
  ASSERT_TRUE(edges.wait_for(2));
  EXPECT_EQ(events.items(), (std::vector<Event>{Event::key("B")}));
  EXPECT_EQ(edges.items(), (std::vector<std::pair<detect::Edge, std::uint32_t>>{{detect::Edge::Down, 6},
                                                                                {detect::Edge::Down, 7}}));
}

// The callback destroys its own lock from the worker thread. The mutex keeps that reset from
// racing with the emplace on the test thread.
TEST_F(MacHidSeize, DroppedFromItsOwnCallbackStillReleasesTheKeyboards) {
  std::optional<HidLock> held;
  std::mutex mutex;
  auto cb = std::make_shared<const EventCallback>([&](const Event& e) {
    {
      std::lock_guard g(mutex);
      held.reset();  // the daemon drops a lock from its escape handler
    }
    events.add(e);
  });
  {
    auto lock = seize({}, cb);
    ASSERT_TRUE(lock);
    std::lock_guard g(mutex);
    held.emplace(std::move(lock).value());
  }
  world->press(a, 4);
  ASSERT_TRUE(events.wait_for(1));
  // Release need not be finished when the callback returns, so the check polls with eventually.
  EXPECT_TRUE(eventually([&] { return !world->is_open(a) && !world->is_open(b) && !world->is_open(c); }));
  expect_all_released();
}

// At the 5 s limit seize reports a timeout while the worker is still blocked in its first open.
// Once the delay is zeroed and the clock moves a further second, the worker opens through c, sees
// the caller is gone and closes every device.
TEST_F(MacHidSeize, TimesOutAfterFiveSecondsAndTheLateWorkerReleasesWhatItTook) {
  auto lock = past_the_time_limit([&] { return seize({}, lumarel::testing::recording(events)); });
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), Error::failed("taking over the keyboard timed out"));
  EXPECT_EQ(world->opens_so_far(a), 0u);
  // The worker finishes its opens late, sees that its caller gave up and lets everything go.
  world->set_open_delay(0s);
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return world->opens_so_far(c) == 1 && !world->is_open(c); }));
  expect_all_released();
}

// ---- watch -----------------------------------------------------------------------------------

TEST_F(MacHidSeize, WatchTurnsKeysIntoEdgesWithoutSeizing) {
  Recorder<std::pair<detect::Edge, std::uint32_t>> edges;
  Recorder<std::string> threads;
  auto cb = std::make_shared<const EdgeCallback>([&](detect::Edge e, std::uint32_t k) {
    threads.add(platform::thread_name());
    edges.add({e, k});
  });
  auto w = watch(cb);
  ASSERT_TRUE(w) << w.error().message();
  // A watch opens and schedules exactly one manager and seizes no device.
  EXPECT_EQ(world->managers_open(), 1u);
  EXPECT_EQ(world->managers_scheduled(), 1u);
  for (auto d : {a, b, c}) EXPECT_FALSE(world->is_seized(d));
  world->press(a, 1);  // rollover
  world->release(a, 1);
  world->press(b, 224);  // modifier
  world->press(c, 4);
  world->release(c, 4);
  world->press(m, 5);  // the mouse is no keyboard
  // Three edges: the rollover press gives one, while its release and the modifier give none. c's
  // key gives Down and Up, and the mouse key is ignored.
  ASSERT_TRUE(edges.wait_for(3));
  using E = detect::Edge;
  EXPECT_EQ(edges.items(),
            (std::vector<std::pair<E, std::uint32_t>>{{E::Rollover, 1}, {E::Down, 4}, {E::Up, 4}}));
  // Names are compared with the first 15 characters of keylock-hid-watch, the length the worker's
  // thread name is expected to keep.
  for (const auto& t : threads.items()) EXPECT_EQ(t, std::string("keylock-hid-watch").substr(0, 15));
  w->release();
  // release must close, unschedule and free the manager.
  EXPECT_EQ(world->managers_open(), 0u);
  EXPECT_EQ(world->managers_scheduled(), 0u);
  EXPECT_EQ(world->managers_alive(), 0u);
}

TEST_F(MacHidSeize, WatchFailures) {
  // A failed manager open maps through open_error with the keyboards as the device name, and must
  // leave no manager scheduled or alive.
  for (const auto& k : std::vector<CodeCase>{
           {platform::hid::kNotPrivileged, kDenied},
           {platform::hid::kExclusiveAccess,
            Error::failed("another app already has exclusive use of the keyboards")},
           {platform::hid::kError, Error::failed("couldn't take over the keyboards (error 0xe00002bc)")}}) {
    world->fail_manager_open(k.code);
    auto w = watch(std::make_shared<const EdgeCallback>([](detect::Edge, std::uint32_t) {}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), k.expected);
    EXPECT_EQ(world->managers_scheduled(), 0u);
    EXPECT_EQ(world->managers_alive(), 0u);
  }
  world->set_manager_available(false);
  auto w = watch(std::make_shared<const EdgeCallback>([](detect::Edge, std::uint32_t) {}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), Error::failed("the input devices are unavailable"));
}

TEST_F(MacHidSeize, WatchTimesOutAfterFiveSeconds) {
  auto w = past_the_time_limit(
      [&] { return watch(std::make_shared<const EdgeCallback>([](detect::Edge, std::uint32_t) {})); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), Error::failed("watching the keyboards timed out"));
  world->set_open_delay(0s);
  clock->advance(1s);
  // As with seize, the late worker opens the manager once after the timeout and then frees it,
  // leaving none open or scheduled.
  EXPECT_TRUE(eventually([&] { return world->manager_opens_so_far() == 1 && world->managers_alive() == 0; }));
  EXPECT_EQ(world->managers_open(), 0u);
  EXPECT_EQ(world->managers_scheduled(), 0u);
}

// Access is read straight from the world. request_access returns false while Denied and true once
// the world grants on request. Both requests are counted.
TEST_F(MacHid, AccessFollowsTheWorld) {
  EXPECT_EQ(check_access(), Access::Granted);
  world->set_access(Access::Unknown);
  EXPECT_EQ(check_access(), Access::Unknown);
  world->set_access(Access::Denied);
  EXPECT_FALSE(request_access());
  world->set_access_after_request(Access::Granted);
  EXPECT_TRUE(request_access());
  EXPECT_EQ(check_access(), Access::Granted);
  EXPECT_EQ(world->access_requests(), 2u);
}

}  // namespace
}  // namespace keylock::mac_hid
