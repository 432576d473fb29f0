// The client and the lock engine against the real daemon, run in-process on a private socket,
// seizing keyboards of the simulated HID world.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "keylock/helper/client.hpp"
#include "keylock/helper/daemon.hpp"
#include "keylock/lock_engine.hpp"
#include "lumarel/testing/helper_fixture.hpp"
#include "platform/hid.hpp"
#include "platform/sim/events.hpp"
#include "platform/sim/hid.hpp"

namespace keylock {
namespace {

using namespace keylock::testing;
using mac_helper::HelperStatus;

// HID keyboard page usages.
constexpr std::uint32_t kA = 0x04;
// Control, Option and U pressed together on a seized keyboard make the chord that the daemon
// answers with an Escape and a release. The tests press them in that order, after any keys meant
// to reach the owner.
constexpr std::uint32_t kU = 0x18;
constexpr std::uint32_t kReturn = 0x28;
constexpr std::uint32_t kLeftControl = 0xE0;
constexpr std::uint32_t kLeftOption = 0xE2;

// Runs the real daemon on a thread of this process, against the simulated HID and event worlds and
// the manual clock that the scoped members install. The daemon's log lines, the exit statuses it
// asks for and the function that stops it all come back through the callbacks set in start. Each
// is stored under mutex, and cv is woken after each change.
class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon refuses to run as anyone but root.
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    // The console file and its folder are put in place, the file left empty, before any start.
    fs::create_directories(fs::path(root.paths().console).parent_path());
    write_file(root.paths().console, "");
    // The daemon builds each keyboard's id from these numbers in hex. Vendor 0x046d, product
    // 0xc31c and location 0x14200000 come back as "hid:046d:c31c:14200000". The USB keyboard is
    // added first, yet status is expected to list the built-in one first.
    usb = hid->add_device(platform::sim::keyboard_spec("USB Keyboard", "USB", 0x046d, 0xc31c, 0x14200000));
    built_in =
        hid->add_device(platform::sim::keyboard_spec("Apple Internal Keyboard", "SPI", 0x05ac, 0x0342, 1));
    world->set_trusted(true);
  }

  // Stopping here leaves no joinable std::thread behind; destroying one that is still joinable
  // calls std::terminate.
  void TearDown() override { stop(); }

  // Sets the simulated access before the daemon thread exists, then blocks until the daemon either
  // hands over its stopper or returns. Its ASSERTs leave only start, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to end the test as well. A previous daemon must be stopped first,
  // since assigning to a joinable thread calls std::terminate.
  void start(platform::hid::Access access = platform::hid::Access::Granted,
             std::chrono::nanoseconds time_limit = mac_helper::TIME_LIMIT) {
    hid->set_access(access);
    mac_helper::DaemonOptions options;
    options.time_limit = time_limit;
    // The daemon's threads append while the test thread reads through logged and said, hence the
    // lock.
    options.log = [this](std::string_view line) {
      std::lock_guard g(mutex);
      log.emplace_back(line);
    };
    // Takes the place of ending the process. The status is recorded, on_exit runs and waiters are
    // woken, all with mutex held, so on_exit must not take mutex itself.
    options.exit_process = [this](int status) {
      std::lock_guard g(mutex);
      exits.push_back(status);
      if (on_exit) on_exit();
      cv.notify_all();
    };
    // The stopper's arrival is what start waits for; stop calls it later.
    options.on_listening = [this](std::function<void()> stopper) {
      std::lock_guard g(mutex);
      stop_daemon = std::move(stopper);
      cv.notify_all();
    };
    // options is copied into the thread, so its callbacks outlive this call. The code run_daemon
    // returns lands in returned, which start reads as a daemon that never listened.
    thread = std::thread([this, options] {
      const int code = mac_helper::run_daemon(options);
      std::lock_guard g(mutex);
      returned = code;
      cv.notify_all();
    });
    std::unique_lock lk(mutex);
    // A daemon that cannot listen (its socket's path too long for an address, say) returns at once.
    ASSERT_TRUE(cv.wait_for(lk, lumarel::testing::kPatience, [&] {
      return stop_daemon != nullptr || returned;
    })) << "the daemon neither listened nor returned";
    // The daemon's log goes into the failure message; the bind test below matches that text.
    ASSERT_FALSE(returned) << "the daemon returned " << *returned << " without listening: " << said();
  }
  // What the daemon wrote to standard error, a line each.
  std::string said() {
    std::string text;
    for (const auto& line : log) text += line + "\n";
    return text;
  }
  // Copies the stopper out and calls it with mutex released, since the daemon's own callbacks take
  // mutex while it shuts down. Clearing stop_daemon and returned afterwards lets start run again
  // in the same test. If no thread is joinable, it does nothing.
  void stop() {
    if (!thread.joinable()) return;
    std::function<void()> s;
    {
      std::lock_guard g(mutex);
      s = stop_daemon;
    }
    // A daemon that never listened has no stopper, so join waits for run_daemon to return on its
    // own.
    if (s) s();
    thread.join();
    std::lock_guard g(mutex);
    stop_daemon = nullptr;
    returned.reset();
  }
  // Matches whole lines only, as stored without the newline that said adds.
  bool logged(const std::string& text) {
    std::lock_guard g(mutex);
    return std::find(log.begin(), log.end(), text) != log.end();
  }

  // Members are destroyed in reverse order. The thread and daemon state go first, and each scoped
  // installer goes before the world it installed.
  HelperRoot root;
  std::shared_ptr<platform::sim::HidWorld> hid = std::make_shared<platform::sim::HidWorld>();
  platform::hid::ScopedHid scoped_hid{hid};
  std::shared_ptr<platform::sim::EventWorld> world = std::make_shared<platform::sim::EventWorld>();
  platform::ScopedEventSystem scoped_events{world};
  // Time moves only when a test calls advance, so limits and pauses pass in steps the test picks.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(fresh_start());
  platform::ScopedClock scoped_clock{clock};
  platform::sim::HidWorld::DeviceIndex usb = 0;
  platform::sim::HidWorld::DeviceIndex built_in = 0;

  // Guards log, exits, on_exit, stop_daemon and returned, which the test thread shares with the
  // daemon's threads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> log;
  std::vector<int> exits;
  std::function<void()> on_exit;
  std::function<void()> stop_daemon;
  std::optional<int> returned;
  std::thread thread;
};

// Where the daemon cannot bind its socket, a test fails at once, saying why, instead of waiting
// for a daemon that never listens.
TEST_F(RealDaemon, ADaemonThatCannotListenFailsTheStartWithItsReason) {
  // A socket path of 120 characters under root is longer than a Unix socket address holds. Bind
  // fails, and run_daemon returns 1 without listening.
  platform::Paths p = root.paths();
  p.socket = (root.root() / std::string(120, 's')).string();
  platform::ScopedPaths too_long(p);
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // The reporter records start's failures on this thread instead of failing the test. start
    // returns at its second ASSERT, the one on returned.
    start();
  }
  // Exactly one failure: the wait succeeded because returned was set, and only the check on
  // returned failed.
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("the daemon returned 1 without listening: lumarel keyhelper: bind " + p.socket),
            std::string::npos)
      << message;
}

// The fast status form returns the daemon's keyboards, and snapshot reports the same list with the
// helper ready.
TEST_F(RealDaemon, StatusListsTheDaemonsKeyboards) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto status = mac_helper::status_with(false);
  ASSERT_EQ(status.kind, HelperStatus::Kind::Ready);
  ASSERT_EQ(status.keyboards.size(), 2u);
  EXPECT_EQ(status.keyboards[0],
            (Keyboard{"hid:05ac:0342:00000001", "Apple Internal Keyboard", KeyboardKind::BuiltIn}));
  EXPECT_EQ(status.keyboards[1], (Keyboard{"hid:046d:c31c:14200000", "USB Keyboard", KeyboardKind::Usb}));
  const auto snap = keylock::snapshot(false);
  EXPECT_EQ(snap.keyboards, status.keyboards);
  EXPECT_EQ(snap.permissions.helper, HelperState::Ready);
}

TEST_F(RealDaemon, KeysOfASeizedKeyboardReachTheOwnerUntilTheChord) {
  ASSERT_NO_FATAL_FAILURE(start());
  Owner owner;
  {
    // With these ids only the USB keyboard is seized; the built-in one stays free.
    auto lock = keylock::engage({"all", "hid:046d:c31c:14200000"}, owner.callback());
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_TRUE(lock->is_helper_form());
    EXPECT_TRUE(hid->is_seized(usb));
    EXPECT_FALSE(hid->is_seized(built_in));
    // Pressed the moment the lock is granted.
    hid->press(usb, kA);
    hid->release(usb, kA);
    hid->press(usb, kReturn);
    hid->press(usb, kLeftControl);
    hid->press(usb, kLeftOption);
    hid->press(usb, kU);
    // Three events are expected: A, Return, and the Escape for the chord. A's release and the two
    // modifiers bring none.
    ASSERT_TRUE(owner.wait_for(3));
    // The daemon lets go after the chord; its "released" is no second Escape.
    EXPECT_TRUE(eventually([&] { return !hid->is_seized(usb); }));
  }
  EXPECT_EQ(owner.items(), (std::vector<Event>{Event::key("A"), Event::key("⏎"), Event::escape()}));
  EXPECT_TRUE(world->taps().empty());
}

// The callback waits on ready so that lock already holds the moved Lock when it resets it.
// Dropping the last Lock from inside the callback has to finish within the wait below, with no
// second call.
TEST_F(RealDaemon, ReleaseFromInsideTheCallbackLetsTheKeyboardGo) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::optional<Lock> lock;
  std::promise<void> handed;
  auto ready = handed.get_future().share();
  std::promise<void> released;
  std::atomic<int> calls{0};
  auto result = keylock::engage({}, [&, ready](const Event&) {
    ready.wait();
    if (++calls == 1) {
      lock.reset();
      released.set_value();
    }
  });
  ASSERT_TRUE(result);
  lock.emplace(std::move(*result));
  handed.set_value();
  hid->press(built_in, kA);
  ASSERT_EQ(released.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return !hid->is_seized(built_in) && !hid->is_seized(usb); }));
  EXPECT_EQ(calls, 1);
}

// Counts the living copies of a callback's capture, in memory the test frees afterwards: a copy
// destroyed later would write into freed memory.
struct Capture {
  explicit Capture(int* count) : live(count) { ++*live; }
  // Copies share the counter, so every copy of a lambda that captured a Capture is counted until
  // it is destroyed.
  Capture(const Capture& other) : live(other.live) { ++*live; }
  Capture& operator=(const Capture&) = delete;
  ~Capture() { --*live; }
  int* live;
};

// A lock or a watch released and dropped from inside its own callback, for each way the callback
// is called: once the readers left behind are joined, nothing of the callback is left, so what it
// captured may be freed.
TEST_F(RealDaemon, ALockOrWatchDroppedFromInsideItsCallbackLeavesNothingBehind) {
  // Each case makes the daemon call drop its own way. called lets the time-limit case keep moving
  // the clock until the callback has run.
  const struct {
    const char* what;
    bool watch;
    std::function<void(const std::atomic<bool>& called)> cause;
  } cases[] = {
      {"a key", false, [&](const auto&) { hid->press(built_in, kA); }},
      {"the escape chord", false,
       [&](const auto&) {
         for (std::uint32_t usage : {kLeftControl, kLeftOption, kU}) hid->press(usb, usage);
       }},
      {"the time limit", false,
       [&](const std::atomic<bool>& called) {
         // With the 5 s limit passed to start, about five one-second steps end the lock.
         ASSERT_TRUE(eventually([&] {
           clock->advance(1s);
           return called.load();
         }));
       }},
      {"a cleaning", true,
       [&](const auto&) {
         // Nine press and release pairs, usages kA to kA+8, on the built-in keyboard. This is the
         // same sequence the cleaning watch test below counts as one cleaning.
         for (std::uint32_t usage = kA; usage < kA + 9; ++usage) {
           hid->press(built_in, usage);
           hid->release(built_in, usage);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh daemon, stopped at the end of the loop, so no seizure or lock carries
    // into the next case.
    ASSERT_NO_FATAL_FAILURE(start(platform::hid::Access::Granted, 5s));
    // The counter lives on the heap and is deleted below, so a capture destroyed later writes into
    // freed memory, where a memory checker can see it.
    int* live = new int(0);
    std::optional<Lock> lock;
    std::optional<Monitor> monitor;
    std::promise<void> handed;
    auto ready = handed.get_future().share();
    std::promise<void> dropped;
    std::atomic<bool> called{false};
    // called.exchange lets only the first call act, since the daemon may call again, for example
    // with the release after the chord. ready keeps the body waiting until lock or monitor holds
    // what was started.
    std::function<void()> drop = [&, ready, capture = Capture(live)] {
      ready.wait();
      if (called.exchange(true)) return;
      if (lock) lock->release();
      lock.reset();
      if (monitor) monitor->stop();
      monitor.reset();
      dropped.set_value();
    };
    if (c.watch) {
      auto started = keylock::monitor(drop);
      ASSERT_TRUE(started) << started.error().display();
      ASSERT_TRUE(started->is_helper_form());
      monitor.emplace(std::move(*started));
    } else {
      // This wrapper copies drop, so the client holds a second Capture until its reader thread is
      // joined.
      auto started = keylock::engage({}, [drop](const Event&) { drop(); });
      ASSERT_TRUE(started) << started.error().display();
      ASSERT_TRUE(started->is_helper_form());
      lock.emplace(std::move(*started));
    }
    handed.set_value();
    c.cause(called);
    ASSERT_EQ(dropped.get_future().wait_for(lumarel::testing::kPatience), std::future_status::ready);
    // Joins the reader threads of released locks and watches. Until then their copies of the
    // callback may still be alive, with *live above 1.
    mac_helper::join_released_readers();
    EXPECT_EQ(*live, 1) << "only the test's own capture is left";
    // Destroying the test's own copy brings the count to zero before live is freed.
    drop = nullptr;
    EXPECT_EQ(*live, 0);
    delete live;
    EXPECT_TRUE(eventually([&] { return !hid->is_seized(built_in) && !hid->is_seized(usb); }));
    stop();
  }
}

// Stopping the daemon while a lock is held ends the lock with a single Escape to the owner.
TEST_F(RealDaemon, ADaemonGoneMidLockIsAnEscape) {
  ASSERT_NO_FATAL_FAILURE(start());
  Owner owner;
  auto lock = keylock::engage({}, owner.callback());
  ASSERT_TRUE(lock);
  stop();
  ASSERT_TRUE(owner.wait_for(1));
  EXPECT_EQ(owner.items(), std::vector<Event>{Event::escape()});
}

TEST_F(RealDaemon, TheTimeLimitEndsTheLockWithEscape) {
  ASSERT_NO_FATAL_FAILURE(start(platform::hid::Access::Granted, 5s));
  Owner owner;
  auto lock = keylock::engage({}, owner.callback());
  ASSERT_TRUE(lock);
  // Each poll moves the clock 1 s, until the 5 s limit passes and the Escape arrives.
  ASSERT_TRUE(eventually([&] {
    clock->advance(1s);
    return owner.items().size() == 1;
  }));
  EXPECT_EQ(owner.items(), std::vector<Event>{Event::escape()});
  EXPECT_TRUE(eventually([&] { return !hid->is_seized(usb); }));
}

TEST_F(RealDaemon, CleaningSeenByTheDaemonCallsTheWatchOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::atomic<int> cleanings{0};
  auto monitor = keylock::monitor([&] { ++cleanings; });
  ASSERT_TRUE(monitor) << monitor.error().display();
  EXPECT_TRUE(monitor->is_helper_form());
  for (std::uint32_t usage = kA; usage < kA + 9; ++usage) {
    hid->press(built_in, usage);
    hid->release(built_in, usage);
  }
  EXPECT_TRUE(eventually([&] { return cleanings == 1; }));
  // The watch outlives the cleaning and ends only with the daemon, with no further call.
  EXPECT_TRUE(monitor->alive());
  stop();
  EXPECT_TRUE(eventually([&] { return !monitor->alive(); }));
  EXPECT_EQ(cleanings, 1);
}

TEST_F(RealDaemon, WithoutAccessTheLockIsRefusedAsPermission) {
  ASSERT_NO_FATAL_FAILURE(start(platform::hid::Access::Denied));
  // open exits with 1, so the user side gives no answer and the client asks for no restart.
  root.set_open_exit(1);
  Owner owner;
  // engage turns the daemon's permission refusal into a message naming where to switch access on.
  EXPECT_EQ(
      keylock::engage({}, owner.callback()).error(),
      Error::permission_denied(
          "switch on Lumarel Keyboard Helper in System Settings → Privacy & Security → Input Monitoring"));
  // Asked directly, the daemon's own refusal comes back with its kind.
  auto direct = mac_helper::lock({}, std::make_shared<const EventCallback>(owner.callback()));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(),
            Error::permission_denied("the keyboard helper isn't allowed in Input Monitoring yet (if "
                                     "you just switched it on, try again in a few seconds)"));
}

TEST_F(RealDaemon, AccessGrantedByTheUserIsPickedUpByARestart) {
  ASSERT_NO_FATAL_FAILURE(start(platform::hid::Access::Denied));
  root.set_user_answer("granted");
  // launchd starts the daemon again, and the new one has the permission.
  on_exit = [this] { hid->set_access(platform::hid::Access::Granted); };
  // status_with runs on its own thread because its pauses wait on the manual clock, which only
  // this loop moves.
  auto status = std::async(std::launch::async, [] { return mac_helper::status_with(false); });
  // Time moves in small steps; once the daemon has taken the restart request it gets to exit
  // before the client's pause is over.
  bool exit_awaited = false;
  // Each 5 ms of real waiting moves the clock 50 ms, enough to carry the client through its 200 ms
  // retry pauses and 100 ms user-side polls.
  while (status.wait_for(5ms) != std::future_status::ready) {
    if (!exit_awaited && logged("lumarel keyhelper: restart requested")) {
      // Once the restart is logged, a 150 ms step lets the daemon reach its exit. The loop then
      // waits on cv for the recorded status before time moves again.
      clock->advance(150ms);
      std::unique_lock lk(mutex);
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !exits.empty(); }));
      exit_awaited = true;
      continue;
    }
    clock->advance(50ms);
  }
  EXPECT_EQ(status.get().kind, HelperStatus::Kind::Ready);
  std::lock_guard g(mutex);
  ASSERT_FALSE(exits.empty());
  EXPECT_EQ(exits.front(), 0);
}

}  // namespace
}  // namespace keylock
