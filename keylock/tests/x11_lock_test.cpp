// Locking and watching for real on an X server (Xvfb), with keys typed by xdotool: the library's
// own event taps, as they run when no keyboard helper answers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "keylock/lib.hpp"
#include "lumarel/testing/env.hpp"
#include "lumarel/testing/files.hpp"
#include "lumarel/testing/helper_fixture.hpp"
#include "lumarel/testing/wait.hpp"
#include "lumarel/testing/x11.hpp"
#include "platform/events.hpp"

namespace keylock {
namespace {

using namespace lumarel::testing::x11;
using keylock::testing::HelperRoot;
using keylock::testing::Owner;
using lumarel::testing::eventually;

// What X tells of another client holding the keyboard, in the X11 layer's words.
const std::string kSecureInput =
    "Another program holds the keyboard (a screen locker or a password prompt). Close it, then try again.";

std::vector<Event> keys(std::initializer_list<const char*> labels) {
  std::vector<Event> out;
  for (const char* l : labels) out.push_back(Event::key(l));
  return out;
}

// The native event system, counting on the side the key downs and repeats its taps deliver.
class CountingEvents final : public NativeEvents {
 public:
  std::unique_ptr<platform::EventTap> create_tap(platform::TapLocation location,
                                                 platform::TapPlacement placement,
                                                 platform::TapOptions options, platform::EventMask mask,
                                                 platform::TapCallback callback) override {
    return NativeEvents::create_tap(location, placement, options, mask,
                                    [this, callback = std::move(callback)](const platform::TapEvent& e) {
                                      if (e.type == platform::EventType::KeyDown) {
                                        ++downs;
                                        if (e.autorepeat) ++repeats;
                                      }
                                      return callback(e);
                                    });
  }

  std::atomic<int> downs{0};
  std::atomic<int> repeats{0};
};

// No helper answers: its socket and job file would be under an empty private root.
class X11Lock : public ::testing::Test {
 protected:
  HelperRoot root;
  XServer server;
};

TEST_F(X11Lock, SwallowsEveryKeyReportsItsLabelAndGivesTheKeyboardBack) {
  auto counting = std::make_shared<CountingEvents>();
  platform::ScopedEventSystem scoped(counting);
  FocusClient focus;
  Owner owner;

  ::testing::internal::CaptureStderr();
  {
    // The ids of one keyboard: the tap takes every keyboard all the same.
    auto lock = engage({"hid:05ac:0250:00000001"}, owner.callback());
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_FALSE(lock->is_helper_form());

    ASSERT_TRUE(xdotool(
        {"key", "h", "e", "l", "l", "o", "1", "space", "Return", "BackSpace", "Tab", "Escape", "comma"}));
    ASSERT_TRUE(owner.wait_for(12));
    EXPECT_EQ(owner.items(), keys({"H", "E", "L", "L", "O", "1", "space", "⏎", "⌫", "Tab", "Esc", "·"}));

    // The chord, whatever else is held; Control or Option alone with U is only U. Modifier keys
    // pressed alone report nothing.
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+u", "ctrl+u", "alt+u", "shift+super+ctrl+alt+u", "ctrl", "alt",
                         "shift", "super", "z"}));
    ASSERT_TRUE(owner.wait_for(17));
    auto seen = owner.items();
    EXPECT_EQ(std::vector<Event>(seen.begin() + 12, seen.end()),
              (std::vector<Event>{Event::escape(), Event::key("U"), Event::key("U"), Event::escape(),
                                  Event::key("Z")}));

    // A held key reports once; its repeats are swallowed and counted.
    ASSERT_TRUE(xdotool({"keydown", "a", "sleep", "1.5", "keyup", "a", "key", "b"}));
    ASSERT_TRUE(owner.wait_for(19));
    seen = owner.items();
    EXPECT_EQ(std::vector<Event>(seen.begin() + 17, seen.end()), keys({"A", "B"}));
    EXPECT_GE(counting->repeats, 1);

    // Nothing reached the focused client while locked.
    EXPECT_TRUE(focus.presses().empty());
  }
  // Released: the keyboard is back at once.
  ASSERT_TRUE(xdotool({"key", "q"}));
  ASSERT_TRUE(focus.wait_for_presses(1));
  EXPECT_EQ(focus.presses(), (std::vector<std::string>{"q"}));
  EXPECT_EQ(owner.items().size(), 19u);

  const std::string err = ::testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m, std::regex("keylock: event tap on\nkeylock: event tap off, (\\d+) key presses dropped\n")))
      << err;
  // Every key down counts, repeats and the chord's U included.
  EXPECT_EQ(std::stoi(m[1]), counting->downs.load());
  EXPECT_EQ(counting->downs, 19 + counting->repeats);
}

TEST_F(X11Lock, AnotherClientsGrabIsSecureKeyboardEntry) {
  Owner owner;
  {
    Grabber grabber;
    ASSERT_TRUE(grabber.grabbed());
    auto lock = engage({}, owner.callback());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), Error::Kind::Failed);
    EXPECT_EQ(lock.error().message(), kSecureInput);

    // A background read does not grab to find out; a read whose report is on screen does.
    for (bool shown : {false, true}) {
      SCOPED_TRACE(shown ? "shown" : "in the background");
      platform::set_secure_input_shown(shown);
      const auto snap = snapshot(false);
      EXPECT_EQ(snap.permissions.helper, HelperState::Missing);
      EXPECT_EQ(snap.permissions.accessibility, Access::Granted);
      EXPECT_EQ(snap.permissions.input_monitoring, Access::Granted);
      EXPECT_EQ(snap.secure_input_holder, shown ? std::optional<std::string>("another app") : std::nullopt);
    }
    platform::set_secure_input_shown(false);
    // The grab stays with its holder.
    ASSERT_TRUE(xdotool({"key", "k"}));
    EXPECT_EQ(grabber.presses(), 1);
  }
  auto lock = engage({}, owner.callback());
  ASSERT_TRUE(lock) << lock.error().display();
  ASSERT_TRUE(xdotool({"key", "k"}));
  ASSERT_TRUE(owner.wait_for(1));
  EXPECT_EQ(owner.items(), keys({"K"}));
}

TEST_F(X11Lock, MonitorSeesNineDistinctKeysAsOneCleaningAndTakesNothing) {
  FocusClient focus;
  std::atomic<int> cleanings{0};
  auto watch = monitor([&] { ++cleanings; });
  ASSERT_TRUE(watch) << watch.error().display();
  EXPECT_FALSE(watch->is_helper_form());
  EXPECT_TRUE(watch->alive());

  // One key many times is typing, not wiping.
  ASSERT_TRUE(xdotool({"key", "--delay", "1", "j", "j", "j", "j", "j", "j", "j", "j", "j", "j"}));
  ASSERT_TRUE(focus.wait_for_presses(10));
  ASSERT_TRUE(xdotool({"key", "--delay", "1", "q", "w", "e", "r", "t", "y", "u", "i", "o"}));
  ASSERT_TRUE(eventually([&] { return cleanings.load() >= 1; }, 20s));
  ASSERT_TRUE(focus.wait_for_presses(19));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cleanings, 1);
  watch->stop();
  EXPECT_FALSE(watch->alive());
}

// A private message bus standing in for the system bus, with a stand-in for logind on it
// (fake_logind.py), for the life of a test.
class FakeLogind {
 public:
  FakeLogind() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char prog[] = "/usr/bin/dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--print-address=1";
    char* bus_argv[] = {prog, a1, a2, a3, nullptr};
    const int rc = posix_spawn(&bus_, prog, &actions, nullptr, bus_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("could not start dbus-daemon");
    }
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    system_bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_);

    ready_ = dir_ / "ready";
    ask_ = dir_ / "ask";
    std::string python = "/usr/bin/python3";
    std::string script = std::string(LUMAREL_SOURCE_DIR) + "/keylock/tests/fake_logind.py";
    std::string ready = ready_.string(), ask = ask_.string();
    char* argv[] = {python.data(), script.data(), address_.data(), ready.data(), ask.data(), nullptr};
    if (posix_spawn(&logind_, python.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("could not start the stand-in for logind");
    if (!eventually([&] { return std::filesystem::exists(ready_); }, 30s))
      throw std::runtime_error("the stand-in for logind did not come up");
  }
  ~FakeLogind() {
    for (pid_t pid : {logind_, bus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // logind asks the session to lock, as `loginctl lock-session` makes it.
  void ask_to_lock() { lumarel::testing::write_file(ask_, ""); }

 private:
  lumarel::testing::TempDir dir_;
  std::filesystem::path ready_, ask_;
  std::string address_;
  std::optional<lumarel::testing::ScopedEnv> system_bus_;
  pid_t bus_ = -1;
  pid_t logind_ = -1;
};

TEST_F(X11Lock, LogindAskingTheSessionToLockEndsTheLockSoTheScreenLockerGetsTheKeyboard) {
  FakeLogind logind;
  Owner owner;
  auto lock = engage({}, owner.callback());
  ASSERT_TRUE(lock) << lock.error().display();
  {
    Grabber too_early;
    EXPECT_FALSE(too_early.grabbed());
  }
  logind.ask_to_lock();
  ASSERT_TRUE(owner.wait_for(1));
  EXPECT_EQ(owner.items(), std::vector<Event>{Event::escape()});
  Grabber locker;
  EXPECT_TRUE(locker.grabbed());
}

TEST(X11LockWithoutDisplay, EngageAndMonitorAreRefusedAndLeaveNoThread) {
  HelperRoot root;
  lumarel::testing::NoDisplay no_display;
  const int threads = thread_count();
  Owner owner;
  auto lock = engage({}, owner.callback());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(),
            Error::failed("There is no X display to lock the keyboard on. Start Lumarel in your "
                          "desktop session, or install the keyboard helper from the panel."));
  auto watch = monitor([] {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), Error::failed("There is no X display to watch the keys on. Start Lumarel in your "
                                         "desktop session, or install the keyboard helper from the panel."));
  EXPECT_EQ(thread_count(), threads);

  const auto snap = snapshot(false);
  EXPECT_EQ(snap.secure_input_holder, std::nullopt);
  EXPECT_EQ(snap.keyboards, std::vector<Keyboard>{Keyboard::all()});
  EXPECT_EQ(snap.permissions,
            (Permissions{Access::Denied, Access::Denied, Access::Denied, HelperState::Missing}));
}

// A session that calls itself Wayland: the X server there (XWayland) sees keys only while one of
// its own windows has the focus, so the application's own lock and watch refuse, and say why,
// even though an X display answers.
TEST_F(X11Lock, AWaylandSessionRefusesTheOwnLockAndWatchWithAnXDisplayPresent) {
  struct Case {
    const char* variable;
    const char* value;
  };
  for (const Case& c : {Case{"WAYLAND_DISPLAY", "wayland-1"}, Case{"XDG_SESSION_TYPE", "wayland"}}) {
    SCOPED_TRACE(c.variable);
    lumarel::testing::ScopedEnv wayland(c.variable, c.value);
    Owner owner;
    auto lock = engage({}, owner.callback());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(),
              Error::failed("On Wayland the keyboard can only be locked by the keyboard helper. "
                            "Install it from the panel."));
    auto watch = monitor([] {});
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), Error::failed("On Wayland cleaning can only be detected by the keyboard helper. "
                                           "Install it from the panel."));
    EXPECT_EQ(snapshot(false).permissions,
              (Permissions{Access::Denied, Access::Denied, Access::Denied, HelperState::Missing}));
    // Nothing holds the keyboard: another client takes it as usual.
    Grabber other;
    EXPECT_TRUE(other.grabbed());
  }
  // On X11 proper the same session locks, and says so in the snapshot.
  EXPECT_EQ(snapshot(false).permissions,
            (Permissions{Access::Granted, Access::Granted, Access::Granted, HelperState::Missing}));
}

// A screen locker starts the screen saver, then takes the keyboard. The lock lets go when the
// saver comes on and tells its owner as the chord would, so the locker gets the keyboard.
TEST_F(X11Lock, TheScreenSaverEndsTheLockSoTheScreenLockerGetsTheKeyboard) {
  Owner owner;
  auto lock = engage({}, owner.callback());
  ASSERT_TRUE(lock) << lock.error().display();
  {
    Grabber too_early;
    EXPECT_FALSE(too_early.grabbed());
  }
  auto activated = platform::run_process("/usr/bin/xset", {"s", "activate"});
  ASSERT_TRUE(activated && activated->succeeded());
  ASSERT_TRUE(owner.wait_for(1));
  EXPECT_EQ(owner.items(), std::vector<Event>{Event::escape()});
  // The lock's handle still exists: the keyboard is free all the same.
  Grabber locker;
  EXPECT_TRUE(locker.grabbed());
  ASSERT_TRUE(xdotool({"key", "k"}));
  EXPECT_TRUE(eventually([&] { return locker.presses() == 1; }));
  EXPECT_EQ(owner.items().size(), 1u);
}

}  // namespace
}  // namespace keylock
