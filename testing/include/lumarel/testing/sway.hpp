#pragma once
// A Wayland session for tests: a headless sway with XWayland, run as an unprivileged user (sway
// refuses to run as root), with its own runtime folder. Windows that record the keys they get
// (a native Wayland GTK window, or the same window through XWayland), keys typed through a
// virtual keyboard with wtype, and a compositor key binding that leaves a mark when it runs.
//
// Nothing here skips: a machine without sway, XWayland, wtype or the test user fails the test
// with the reason, since scripts/setup installs all of them.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumarel/testing/env.hpp"
#include "lumarel/testing/files.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace lumarel::testing::sway {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The unprivileged user scripts/setup makes for the compositor.
inline constexpr const char* kUser = "lumarel-sway";
// The key binding the compositor is given; it touches the file "binding-ran" in its folder.
inline constexpr const char* kBindingModifiers[] = {"ctrl", "alt"};
inline constexpr const char* kBindingKey = "b";

// A child process with its own environment, ended with its owner.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + args[0] + ": " + std::strerror(rc));
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~Child() { stop(); }

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string need_program(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0)
    throw std::runtime_error(path + " is missing: scripts/setup installs it (sway, xwayland, wtype)");
  return path;
}

// The session: sway on the headless backend with XWayland started at once. The test process
// reaches it through env() (for child processes) or Session (for its own calls).
class Sway {
 public:
  Sway() {
    need_program("/usr/bin/sway");
    need_program("/usr/bin/Xwayland");
    need_program("/usr/bin/wtype");
    need_program("/usr/bin/xhost");
    std::optional<std::pair<uid_t, gid_t>> user;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam(kUser);
      if (!pw) throw std::runtime_error(std::string("no user ") + kUser + ": scripts/setup makes it");
      user = std::make_pair(pw->pw_uid, pw->pw_gid);
    }
    std::string tmpl = (fs::temp_directory_path() / "lumarel-sway-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // XWayland's sockets folder: made by whoever comes first, and then open to everyone.
    if (!fs::exists("/tmp/.X11-unix")) {
      ::mkdir("/tmp/.X11-unix", 01777);
      ::chmod("/tmp/.X11-unix", 01777);
    }
    const std::string config = (dir_ / "config").string();
    // Root's clients may use the X server too; the display's name is written once it is up.
    write_file(config,
               "xwayland force\n"
               "bindsym Ctrl+Alt+b exec touch '" +
                   (dir_ / "binding-ran").string() +
                   "'\n"
                   "exec sh -c 'xhost +si:localuser:root >/dev/null && printf %s \"$DISPLAY\" > " +
                   (dir_ / "display.part").string() + " && mv " + (dir_ / "display.part").string() + " " +
                   (dir_ / "display").string() + "'\n");
    if (user) {
      for (const auto& p : {dir_, fs::path(config)}) {
        if (::chown(p.c_str(), user->first, user->second) != 0) throw std::runtime_error("chown failed");
      }
    }
    ::chmod(dir_.c_str(), 0700);
    std::vector<std::string> args;
    if (user) {
      args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->first),
              "--regid=" + std::to_string(user->second), "--clear-groups", "--"};
    }
    args.insert(args.end(), {"/usr/bin/sway", "-c", config});
    sway_ = Child(args,
                  {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                   "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
                  log_path());
    if (!eventually([&] { return fs::exists(dir_ / "display") || !sway_.running(); }, 60s) ||
        !fs::exists(dir_ / "display")) {
      throw std::runtime_error("sway with XWayland did not come up; its log:\n" + read_file(log_path()));
    }
    display_ = read_file(dir_ / "display");
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) wayland_ = name;
      if (name.starts_with("sway-ipc.")) ipc_ = entry.path().string();
    }
    if (wayland_.empty() || ipc_.empty()) throw std::runtime_error("sway made no sockets");
  }
  ~Sway() {
    sway_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  const fs::path& dir() const { return dir_; }
  const std::string& display() const { return display_; }
  const std::string& wayland_display() const { return wayland_; }
  const std::string& ipc_socket() const { return ipc_; }
  std::string log_path() const { return (dir_ / "sway.log").string(); }

  // What a client of the session has in its environment.
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",          "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
            "WAYLAND_DISPLAY=" + wayland_, "DISPLAY=" + display_,   "SWAYSOCK=" + ipc_,
            "XDG_SESSION_TYPE=wayland"};
  }

  // Runs a program of the session (swaymsg, wtype) to its end; true when it succeeded.
  bool run(const std::vector<std::string>& args) const {
    const std::string out = (dir_ / "commands.log").string();
    pid_t pid = -1;
    {
      // Not a Child: this one is waited for, never killed.
      std::vector<std::string> a = args, e = env();
      std::vector<char*> argv, envp;
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      for (auto& s : e) envp.push_back(s.data());
      envp.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) return false;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  bool focus(const std::string& title) const {
    return run({"/usr/bin/swaymsg", "-q", "[title=\"^" + title + "$\"] focus"});
  }
  // Types text on a virtual keyboard; the pause first lets the clients take its keymap.
  bool type(const std::string& text) const { return run({"/usr/bin/wtype", "-s", "300", text}); }
  // Presses the compositor's binding.
  bool press_binding() const {
    return run({"/usr/bin/wtype", "-s", "300", "-M", kBindingModifiers[0], "-M", kBindingModifiers[1],
                kBindingKey, "-m", kBindingModifiers[1], "-m", kBindingModifiers[0]});
  }
  bool binding_ran() const { return fs::exists(dir_ / "binding-ran"); }
  void forget_binding() const {
    std::error_code ec;
    fs::remove(dir_ / "binding-ran", ec);
  }

  // The test process itself in the session for a scope.
  class Session {
   public:
    explicit Session(const Sway& sway)
        : display_("DISPLAY", sway.display_),
          wayland_("WAYLAND_DISPLAY", sway.wayland_),
          runtime_("XDG_RUNTIME_DIR", sway.dir_.string()),
          type_("XDG_SESSION_TYPE", "wayland") {}

   private:
    ScopedEnv display_, wayland_, runtime_, type_;
  };

 private:
  fs::path dir_;
  Child sway_;
  std::string display_;
  std::string wayland_;
  std::string ipc_;
};

// A GTK window titled `title` that writes the name of every key pressed in it to a file, one a
// line: native on Wayland, or through XWayland.
class KeyWindow {
 public:
  enum class Backend { Wayland, X11 };

  KeyWindow(const Sway& sway, std::string title, Backend backend)
      : title_(std::move(title)), keys_(sway.dir() / (title_ + ".keys")) {
    const auto script = sway.dir() / "key_window.py";
    if (!fs::exists(script)) write_file(script, kScript);
    auto env = sway.env();
    env.push_back(backend == Backend::Wayland ? "GDK_BACKEND=wayland" : "GDK_BACKEND=x11");
    child_ = Child({"/usr/bin/python3", script.string(), title_, keys_.string()}, env,
                   (sway.dir() / (title_ + ".log")).string());
    if (!eventually([&] { return fs::exists(keys_.string() + ".shown") || !child_.running(); }, 60s) ||
        !fs::exists(keys_.string() + ".shown")) {
      throw std::runtime_error("the window " + title_ +
                               " did not show: " + read_file(sway.dir() / (title_ + ".log")));
    }
  }

  const std::string& title() const { return title_; }
  // The keys it got so far, their names run together ("s", "e" -> "se").
  std::string keys() const {
    std::string out;
    if (!fs::exists(keys_)) return out;
    for (char c : read_file(keys_))
      if (c != '\n') out += c;
    return out;
  }

 private:
  static constexpr const char* kScript = R"(import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk

title, out = sys.argv[1], sys.argv[2]
window = Gtk.Window(title=title)
window.set_default_size(200, 100)

def on_key(_widget, event):
    with open(out, "a") as f:
        f.write(Gdk.keyval_name(event.keyval) + "\n")
    return True

def on_mapped(*_args):
    open(out + ".shown", "w").close()
    return False

window.connect("key-press-event", on_key)
window.connect("map-event", on_mapped)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
)";

  std::string title_;
  fs::path keys_;
  Child child_;
};

}  // namespace lumarel::testing::sway
