/*
 * Tests the HID layer against the simulated HidWorld. It covers exact integer conversion of HID
 * numbers, device matching by primary usage, and the rules that decide when an input value reaches
 * a callback. The SimHid fixture gives each test a fresh world with two keyboards and a mouse.
 * Tests take device references through managers the world creates, open and schedule them on a
 * RunLoop, then drive input with press and release, whose result counts the receivers the value
 * was queued for. Queued values are delivered only when the loop runs a slice, so each test
 * presses first and calls run_slice afterwards. The last tests cover installing a world as the
 * current HID layer and the Linux layer's access answers.
 */
#include "platform/hid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "lumarel/testing/wait.hpp"
#include "platform/sim/hid.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using hid::Number;
using sim::HidDeviceSpec;
using sim::HidWorld;
using sim::keyboard_spec;

// Integers always convert, but reals convert only when finite, whole and inside the int64 range.
// -9223372036854775808.0 is exactly -2^63 and maps to min, while 9223372036854775808.0 is 2^63,
// one past max, and gives nullopt.
TEST(HidNumber, ConvertsOnlyExactSigned64BitIntegers) {
  struct Case {
    Number number;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {Number::integer(0x5ac), 0x5ac},
      {Number::integer(-1), -1},
      {Number::integer(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
      {Number::real(16.0), 16},
      {Number::real(-2.0), -2},
      {Number::real(1.5), std::nullopt},
      {Number::real(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
      {Number::real(9223372036854775808.0), std::nullopt},
      {Number::real(1e300), std::nullopt},
      {Number::real(std::nan("")), std::nullopt},
      {Number::real(std::numeric_limits<double>::infinity()), std::nullopt},
  };
  // The case index is streamed into the failure message so a failing expectation names its case.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].number.exact_int64(), cases[i].expected) << i;
}

// A receiver of values on the calling thread.
struct Listener {
  // Each entry is (usage of the value's element, integer value), with usage 0 when the value
  // carries no element.
  std::vector<std::pair<std::uint32_t, std::int64_t>> got;
  // Records the thread of each callback run, one entry per entry in got, so a test can check where
  // delivery happened.
  std::vector<std::thread::id> threads;
  hid::ValueCallback callback() {
    // The lambda captures this, so the Listener must outlive every delivery to the callback it
    // hands out.
    return [this](hid::Return, const hid::Device* sender, const hid::Value& v) {
      EXPECT_NE(sender, nullptr);
      got.emplace_back(v.element ? v.element->usage : 0, v.integer_value);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

// Each test instance owns its own world, so devices and failure switches set by one test never
// leak into another.
class SimHid : public ::testing::Test {
 protected:
  void SetUp() override {
    // Devices are added in the order One, Two, Mouse, which is the order copy_devices reports them
    // in.
    k1 = world->add_device(keyboard_spec("One", "USB", 1, 1, 1));
    k2 = world->add_device(keyboard_spec("Two", "USB", 2, 2, 2));
    HidDeviceSpec mouse;
    mouse.usage = hid::kUsageMouse;
    mouse.properties["Product"] = std::string("Mouse");
    m = world->add_device(mouse);
  }

  std::shared_ptr<hid::Manager> keyboard_manager() {
    auto manager = world->create_manager();
    // As the next test shows, this pair selects the two keyboards and leaves the mouse out.
    manager->set_device_matching({1, 6});
    return manager;
  }

  // A reference to device i, from a fresh manager.
  std::shared_ptr<hid::Device> ref(HidWorld::DeviceIndex i) {
    // A manager with no matching lists every device in the world's order, which is why the world's
    // index can be used directly as a position in the copied list.
    auto manager = world->create_manager();
    return manager->copy_devices().value().at(i);
  }

  std::shared_ptr<HidWorld> world = std::make_shared<HidWorld>();
  // The indexes are zero until SetUp fills them with the values add_device returns.
  HidWorld::DeviceIndex k1 = 0, k2 = 0, m = 0;
};

TEST_F(SimHid, MatchingFiltersByPrimaryUsageInTheWorldsOrder) {
  auto devices = keyboard_manager()->copy_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  // property returns an optional variant, so std::get would throw if Product were stored as
  // something other than a string.
  EXPECT_EQ(std::get<std::string>(*(*devices)[0]->property("Product")), "One");
  EXPECT_EQ(std::get<std::string>(*(*devices)[1]->property("Product")), "Two");
  // A property the spec never set comes back empty rather than as a default value.
  EXPECT_FALSE((*devices)[0]->property("Built-In"));
  EXPECT_EQ(world->create_manager()->copy_devices()->size(), 3u);  // no matching: everything

  // With this switch set, copy_devices reports failure as an empty result rather than as an empty
  // list.
  world->set_copy_devices_gives_nothing(true);
  EXPECT_FALSE(keyboard_manager()->copy_devices());
  world->set_manager_available(false);
  // When no manager is available, create_manager gives a null pointer instead of a manager that
  // fails later.
  EXPECT_EQ(world->create_manager(), nullptr);
}

TEST_F(SimHid, ValuesArriveOnlyInsideSlicesOfTheSchedulingThread) {
  auto loop = RunLoop::current();
  auto d = ref(k1);
  Listener l;
  ASSERT_EQ(d->open(hid::kOptionsNone), hid::kSuccess);
  d->register_input_value_callback(l.callback());
  d->schedule(loop);
  // press returns 1 because the one open, scheduled receiver with a callback queued the value; the
  // release is queued behind it.
  EXPECT_EQ(world->press(k1, 4), 1u);
  EXPECT_EQ(world->release(k1, 4), 1u);
  EXPECT_TRUE(l.got.empty());  // nothing outside a slice
  loop->run_slice(20ms);
  // Both values arrive in press order in a single slice, the press as 1 and the release as 0.
  EXPECT_EQ(l.got, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{4, 1}, {4, 0}}));
  for (auto t : l.threads) EXPECT_EQ(t, std::this_thread::get_id());
  EXPECT_EQ(world->press(k2, 5), 0u);  // another device's values are not ours
  d->close(hid::kOptionsNone);
  d->unschedule(loop);
}

// Open, scheduled and a registered callback are each checked twice: when the value is pressed and
// again when the slice delivers it.
TEST_F(SimHid, ValuesNeedAnOpenScheduledReceiverWithACallbackAtDelivery) {
  auto loop = RunLoop::current();
  auto d = ref(k1);
  Listener l;
  d->register_input_value_callback(l.callback());
  d->schedule(loop);
  // With the device not yet open, press finds no receiver and queues nothing.
  EXPECT_EQ(world->press(k1, 4), 0u);  // not open
  ASSERT_EQ(d->open(hid::kOptionsNone), hid::kSuccess);
  EXPECT_EQ(world->press(k1, 5), 1u);
  d->unschedule(loop);  // queued, then unscheduled before the slice
  loop->run_slice(20ms);
  EXPECT_TRUE(l.got.empty());
  // While unscheduled, the receiver is not counted, so nothing is queued.
  EXPECT_EQ(world->press(k1, 6), 0u);
  d->schedule(loop);
  // Scheduling again restores the count, but the callback is taken away before the slice runs.
  EXPECT_EQ(world->press(k1, 7), 1u);
  d->register_input_value_callback(nullptr);  // removed before delivery
  loop->run_slice(20ms);
  EXPECT_TRUE(l.got.empty());
  EXPECT_EQ(d->close(hid::kOptionsNone), hid::kSuccess);
  d->unschedule(loop);
}

TEST_F(SimHid, ASeizedDeviceSpeaksOnlyToItsSeizer) {
  auto loop = RunLoop::current();
  auto manager = keyboard_manager();
  Listener by_manager, by_plain, by_seizer;
  manager->register_input_value_callback(by_manager.callback());
  manager->schedule(loop);
  ASSERT_EQ(manager->open(hid::kOptionsNone), hid::kSuccess);
  auto plain = ref(k1);
  plain->register_input_value_callback(by_plain.callback());
  plain->schedule(loop);
  ASSERT_EQ(plain->open(hid::kOptionsNone), hid::kSuccess);

  auto seizer = ref(k1);
  seizer->register_input_value_callback(by_seizer.callback());
  seizer->schedule(loop);
  // A seizure succeeds even though the manager and plain already have the device open, and all
  // three opens are counted.
  ASSERT_EQ(seizer->open(hid::kOptionsSeizeDevice), hid::kSuccess);
  EXPECT_TRUE(world->is_seized(k1));
  EXPECT_EQ(world->open_count(k1), 3u);

  // A second seizure, or a plain open, of a seized device is refused.
  EXPECT_EQ(ref(k1)->open(hid::kOptionsSeizeDevice), hid::kExclusiveAccess);
  EXPECT_EQ(ref(k1)->open(hid::kOptionsNone), hid::kExclusiveAccess);

  // The seizer is the only receiver, so the count is 1 even though three parties have k1 open.
  EXPECT_EQ(world->press(k1, 4), 1u);
  // Seizure is per device, so k2's value still reaches the manager.
  EXPECT_EQ(world->press(k2, 5), 1u);  // the manager still hears the other keyboard
  loop->run_slice(20ms);
  EXPECT_EQ(by_seizer.got.size(), 1u);
  EXPECT_TRUE(by_plain.got.empty());
  // The manager got only k2's key: k1's value went to the seizer alone.
  EXPECT_EQ(by_manager.got, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{5, 1}}));

  ASSERT_EQ(seizer->close(hid::kOptionsNone), hid::kSuccess);
  EXPECT_FALSE(world->is_seized(k1));
  // Once the seizure ends, plain and the manager both receive again.
  EXPECT_EQ(world->press(k1, 6), 2u);
  world->hold_elsewhere(k1, true);  // another program takes it
  // While another program holds the device, no receiver in this process is counted.
  EXPECT_EQ(world->press(k1, 7), 0u);
  EXPECT_EQ(ref(k1)->open(hid::kOptionsSeizeDevice), hid::kExclusiveAccess);
  loop->run_slice(20ms);
  EXPECT_EQ(by_plain.got.size(), 1u);  // 6 only: 7 went to the other program
  // The manager has k2's 5 and k1's 6, and nothing from the time the device was held elsewhere.
  EXPECT_EQ(by_manager.got.size(), 2u);

  // Loops over the addresses of the two shared_ptrs so both devices are closed and unscheduled the
  // same way.
  for (auto* d : {&plain, &seizer}) {
    (*d)->close(hid::kOptionsNone);
    (*d)->unschedule(loop);
  }
  manager->close(hid::kOptionsNone);
  manager->unschedule(loop);
}

// The worker thread publishes its own RunLoop through a promise and then runs short slices until
// done is set.
TEST_F(SimHid, ValuesCanBeDeliveredOnAnotherThreadsLoop) {
  auto d = ref(k1);
  std::promise<std::shared_ptr<RunLoop>> made;
  std::atomic<bool> done{false};
  std::thread::id delivered_on;
  std::thread::id worker_id;
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    // RunLoop::current() called on the worker gives the worker's loop, not the test thread's.
    made.set_value(RunLoop::current());
    while (!done) RunLoop::current()->run_slice(5ms);
  });
  // Blocks until the worker has published its loop, so schedule always gets a real loop.
  auto loop = made.get_future().get();
  std::promise<void> got;
  d->register_input_value_callback([&](hid::Return, const hid::Device*, const hid::Value&) {
    delivered_on = std::this_thread::get_id();
    got.set_value();
  });
  d->schedule(loop);
  ASSERT_EQ(d->open(hid::kOptionsNone), hid::kSuccess);
  world->press(k1, 4);
  // Waits until the callback has run, which can happen only inside one of the worker's slices.
  got.get_future().wait();
  // done is atomic because the worker reads it between slices; the worker leaves after the slice
  // in progress.
  done = true;
  worker.join();
  EXPECT_EQ(delivered_on, worker_id);
  d->close(hid::kOptionsNone);
  d->unschedule(loop);
}

// When the last reference goes without close or unschedule, the world still shows the device open,
// seized and scheduled.
TEST_F(SimHid, InspectorsShowAReferenceReleasedWithoutClosing) {
  auto loop = RunLoop::current();
  {
    auto d = ref(k2);
    ASSERT_EQ(d->open(hid::kOptionsSeizeDevice), hid::kSuccess);
    d->schedule(loop);
  }
  EXPECT_TRUE(world->is_open(k2));
  EXPECT_TRUE(world->is_seized(k2));
  EXPECT_TRUE(world->is_scheduled(k2));
  // The device still looks seized, yet no callback is left to receive, so press counts nothing.
  EXPECT_EQ(world->press(k2, 4), 0u);  // its callback went with it
  {
    auto d = ref(k1);
    ASSERT_EQ(d->open(hid::kOptionsNone), hid::kSuccess);
    EXPECT_EQ(d->close(hid::kOptionsNone), hid::kSuccess);
    // A second close on a reference that is no longer open reports failure.
    EXPECT_NE(d->close(hid::kOptionsNone), hid::kSuccess);  // not open any more
  }
  EXPECT_FALSE(world->is_open(k1));
  // opens_so_far counts every open ever made, even after the matching close.
  EXPECT_EQ(world->opens_so_far(k1), 1u);
}

TEST_F(SimHid, FailingOpensAndUnpluggedDevices) {
  // fail_open makes each later open of k1 return the given code, and passing kSuccess turns the
  // failure off.
  world->fail_open(k1, hid::kNotPrivileged);
  EXPECT_EQ(ref(k1)->open(hid::kOptionsSeizeDevice), hid::kNotPrivileged);
  world->fail_open(k1, hid::kSuccess);
  auto d = ref(k1);
  // The reference taken before removal survives, but it can no longer open the unplugged device.
  world->remove_device(k1);
  EXPECT_NE(d->open(hid::kOptionsNone), hid::kSuccess);
  // Only k2 is left among the keyboards.
  EXPECT_EQ(keyboard_manager()->copy_devices()->size(), 1u);
  EXPECT_EQ(world->press(k1, 4), 0u);

  world->fail_manager_open(hid::kNotPermitted);
  EXPECT_EQ(keyboard_manager()->open(hid::kOptionsNone), hid::kNotPermitted);
  // A failed manager open leaves no manager counted as open.
  EXPECT_EQ(world->managers_open(), 0u);
}

// The ManualClock becomes the process clock, so the 5 s open delay passes only through advance,
// and the open blocks on an async thread meanwhile.
TEST_F(SimHid, OpensWaitTheirDelayOnTheProcessClock) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  world->set_open_delay(5s);
  auto d = ref(k1);
  auto opened = std::async(std::launch::async, [&] { return d->open(hid::kOptionsNone); });
  // Advancing before the open has started waiting could let the delay be measured from after the
  // advance, so the test waits for the open to be waiting first.
  ASSERT_TRUE(lumarel::testing::eventually([&] { return world->opens_waiting() != 0; }));
  ASSERT_EQ(world->opens_waiting(), 1u);
  clock->advance(4s);
  // After 4 s of the 5 s delay the open is still waiting.
  EXPECT_EQ(opened.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(world->is_open(k1));
  // The total reaches 5 s, which completes the delay.
  clock->advance(1s);
  EXPECT_EQ(opened.get(), hid::kSuccess);
  EXPECT_TRUE(world->is_open(k1));
  EXPECT_EQ(world->opens_waiting(), 0u);
  d->close(hid::kOptionsNone);
}

TEST_F(SimHid, AccessSwitches) {
  EXPECT_EQ(world->check_access(), hid::Access::Granted);
  world->set_access(hid::Access::Denied);
  // While access is denied, a request fails and leaves access denied.
  EXPECT_FALSE(world->request_access());
  EXPECT_EQ(world->check_access(), hid::Access::Denied);
  // This sets what the next request grants, so the second request succeeds and changes
  // check_access.
  world->set_access_after_request(hid::Access::Granted);
  EXPECT_TRUE(world->request_access());
  EXPECT_EQ(world->check_access(), hid::Access::Granted);
  // Both requests are counted, whatever their outcome.
  EXPECT_EQ(world->access_requests(), 2u);
}

TEST(HidLayer, InstallsAndPutsBack) {
  auto before = hid::current();
  auto world = std::make_shared<HidWorld>();
  {
    // ScopedHid installs the world as current and puts the previous layer back when the scope
    // ends.
    hid::ScopedHid scoped(world);
    EXPECT_EQ(hid::current(), world);
  }
  EXPECT_EQ(hid::current(), before);
}

// The result depends on the machine's permissions, so only consistency is checked: the request
// agrees with the check and changes nothing.
TEST(HidLayer, LinuxGivesAManagerAndAnswersAccessFromWhatItCanOpen) {
  auto linux_hid = hid::make_linux_hid();
  EXPECT_NE(linux_hid->create_manager(), nullptr);
  // Whatever the machine allows, asking changes nothing and agrees with the check.
  auto access = linux_hid->check_access();
  EXPECT_EQ(linux_hid->request_access(), access == hid::Access::Granted);
  EXPECT_EQ(linux_hid->check_access(), access);
}

}  // namespace
}  // namespace platform
