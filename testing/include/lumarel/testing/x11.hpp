#pragma once
// What the X11 tests share: a private X server per test process (Xvfb picks a free display
// itself, so parallel tests never meet), keys typed with xdotool, a tap served on a loop thread,
// a second X client that holds the focus and records what reaches it, and a client that holds
// the keyboard grab.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumarel/testing/env.hpp"
#include "lumarel/testing/loop_thread.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "platform/runloop.hpp"

extern char** environ;

namespace lumarel::testing::x11 {

using namespace std::chrono_literals;

// An Xvfb of our own; DISPLAY points at it while it lives, and no Wayland session is named.
class XServer {
 public:
  enum class Log { Quiet, Connections };

  explicit XServer(Log log = Log::Quiet) {
    if (log == Log::Connections) {
      char path[] = "/tmp/lumarel-xvfb-XXXXXX";
      const int fd = mkstemp(path);
      if (fd < 0) throw std::runtime_error("mkstemp");
      ::close(fd);
      log_ = path;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    constexpr int kDisplayFd = 100;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kDisplayFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_.empty() ? "/dev/null" : log_.c_str(), O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(kDisplayFd),
                                  "-nolisten", "tcp",        "-noreset",
                                  "-screen",   "0",          "320x240x24"};
    // The audit trail names every client connection with the process it came from.
    if (!log_.empty()) args.insert(args.end(), {"-audit", "4"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("could not start Xvfb");
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XServer() {
    stop();
    if (!log_.empty()) ::unlink(log_.c_str());
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }

  // How many connections the process pid opened to this server so far (with Log::Connections).
  // The server writes the line before it answers the connection, so a connection that is open
  // on the client's side is already counted.
  int connections_from(pid_t pid) const {
    std::ifstream in(log_);
    const std::string from = " pid=" + std::to_string(pid) + " )";
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" connected from ") != std::string::npos && line.find(from) != std::string::npos) ++n;
    }
    return n;
  }

  // Ends the server at once, as a crash would.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  NoWaylandSession no_wayland_;
  pid_t pid_ = -1;
  std::string display_;
  std::string log_;
};

// Runs xdotool on the current display; true when it succeeded.
inline bool xdotool(const std::vector<std::string>& args) {
  auto r = platform::run_process("/usr/bin/xdotool", args);
  return r && r->succeeded();
}

// Sets the keyboard layout of the current display.
inline bool set_layout(const std::string& layout) {
  auto r = platform::run_process("/usr/bin/setxkbmap", {layout});
  return r && r->succeeded();
}

// Threads of this process, from /proc.
inline int thread_count() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// The events a tap's callback was given, in order; the tap swallows them.
class TapRecorder : public Recorder<platform::TapEvent> {
 public:
  platform::TapCallback callback() {
    return [this](const platform::TapEvent& e) -> std::optional<platform::TapEvent> {
      add(e);
      return std::nullopt;
    };
  }
};

// The native event system passed through whole; a test overrides what it counts.
class NativeEvents : public platform::EventSystem {
 public:
  std::unique_ptr<platform::EventTap> create_tap(platform::TapLocation location,
                                                 platform::TapPlacement placement,
                                                 platform::TapOptions options, platform::EventMask mask,
                                                 platform::TapCallback callback) override {
    return native_->create_tap(location, placement, options, mask, std::move(callback));
  }
  bool process_trusted() override { return native_->process_trusted(); }
  bool process_trusted_with_prompt(bool prompt) override {
    return native_->process_trusted_with_prompt(prompt);
  }
  bool preflight_listen_event_access() override { return native_->preflight_listen_event_access(); }
  bool request_listen_event_access() override { return native_->request_listen_event_access(); }
  bool secure_event_input_enabled(platform::SecureProbe probe) override {
    return native_->secure_event_input_enabled(probe);
  }
  std::optional<std::string> secure_input_holder() override { return native_->secure_input_holder(); }

 private:
  std::shared_ptr<platform::EventSystem> native_ = platform::make_native_event_system();
};

// A tap made and served on a loop thread, as a tap worker does.
struct ServedTap {
  LoopThread thread;
  std::unique_ptr<platform::EventTap> tap;
  std::shared_ptr<platform::Source> source;

  ServedTap(platform::TapOptions options, platform::EventMask mask, platform::TapCallback callback) {
    thread.run([&] {
      tap = platform::event_system()->create_tap(
          platform::TapLocation::Hid, platform::TapPlacement::HeadInsert, options, mask, std::move(callback));
      if (tap) source = tap->create_run_loop_source();
      if (source) platform::RunLoop::current()->add_source(source);
      return 0;
    });
  }
  ~ServedTap() { release(); }
  void release() {
    thread.run([&] {
      if (source) platform::RunLoop::current()->remove_source(source);
      tap.reset();
      return 0;
    });
  }
  explicit operator bool() const { return tap && source; }
};

}  // namespace lumarel::testing::x11

// Last: Xlib's macros reach only the code below and the tests.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lumarel::testing::x11 {

// A second X client with a window that holds the keyboard focus and records the keys and the
// focus changes it gets.
class FocusClient {
 public:
  FocusClient() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no display");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    for (XEvent ev;;) {
      XNextEvent(display_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    // The focus it just took is not a change it suffers.
    pump();
    focus_changes_ = 0;
  }
  ~FocusClient() { XCloseDisplay(display_); }
  FocusClient(const FocusClient&) = delete;
  FocusClient& operator=(const FocusClient&) = delete;

  // Its X window, as the X server names it.
  Window window() const { return window_; }
  // The keysym names of the key presses received so far.
  std::vector<std::string> presses() {
    pump();
    return presses_;
  }
  // The same for key releases.
  std::vector<std::string> releases() {
    pump();
    return releases_;
  }
  // FocusIn and FocusOut events received so far.
  int focus_changes() {
    pump();
    return focus_changes_;
  }
  // Blocks until the next key press arrives.
  void next_press() {
    const std::size_t before = presses_.size();
    for (XEvent ev; presses_.size() == before;) {
      XNextEvent(display_, &ev);
      record(ev);
    }
  }
  // Waits (generously) until at least n presses arrived.
  bool wait_for_presses(std::size_t n) {
    return eventually([&] { return presses().size() >= n; });
  }

 private:
  void pump() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      record(ev);
    }
  }
  void record(XEvent& ev) {
    if (ev.type == FocusIn || ev.type == FocusOut) ++focus_changes_;
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    const char* name = XKeysymToString(XLookupKeysym(&ev.xkey, 0));
    (ev.type == KeyPress ? presses_ : releases_).push_back(name ? name : "?");
  }

  Display* display_;
  Window window_;
  std::vector<std::string> presses_;
  std::vector<std::string> releases_;
  int focus_changes_ = 0;
};

// A client that switches the screen saver on and off, as a screen locker does.
class ScreenSaver {
 public:
  ScreenSaver() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no display");
  }
  ~ScreenSaver() {
    set(false);
    XCloseDisplay(display_);
  }
  ScreenSaver(const ScreenSaver&) = delete;
  ScreenSaver& operator=(const ScreenSaver&) = delete;

  void set(bool on) {
    XForceScreenSaver(display_, on ? ScreenSaverActive : ScreenSaverReset);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// Another client holding the keyboard grab, as a screen locker or a password prompt does.
class Grabber {
 public:
  Grabber() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no display");
    grabbed_ = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync,
                             CurrentTime) == GrabSuccess;
    XSync(display_, False);
  }
  ~Grabber() { XCloseDisplay(display_); }
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  bool grabbed() const { return grabbed_; }
  void release() {
    XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
  }
  // Key presses that reached the grab so far.
  int presses() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == KeyPress) ++presses_;
    }
    return presses_;
  }

 private:
  Display* display_;
  bool grabbed_ = false;
  int presses_ = 0;
};

}  // namespace lumarel::testing::x11
