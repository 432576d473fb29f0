#pragma once
// Pieces shared by the tests of the application on the real GTK shell under Xvfb: a compositor, a
// window manager, a plain desktop colour, screenshots, the pages' "report" command and their
// settling, X window queries, and one start of the application.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "context/shell_context.hpp"
#include "lumarel/testing/wait.hpp"
#include "lumarel/testing/webshell/interface.hpp"
#include "startup.hpp"
#include "state.hpp"
#include "webshell/gtk.hpp"

// Last: Xlib's macros (None, Bool, Status...) reach no header of ours.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

extern char** environ;

namespace lumarel_lib::display {

using namespace std::chrono_literals;
using webshell::App;
using webshell::Json;

// The pages, the X server and the compositor are peers in other processes, on a loaded machine.
constexpr auto kPeers = std::chrono::milliseconds(60s);

inline std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// A program of the test's own (a compositor, a window manager) for the length of a scope.
class Peer {
 public:
  explicit Peer(const char* program) {
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    if (::posix_spawnp(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~Peer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool running() const { return pid_ > 0; }
  // Whether it has ended of its own accord (then it is reaped).
  bool ended() {
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }

 private:
  pid_t pid_ = 0;
};

inline bool compositing_selection_owned() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != 0;
  XCloseDisplay(d);
  return owned;
}

// openbox, once it manages the screen: it turns a dock's strut into the work area. On a loaded
// machine openbox now and then cannot open the display and ends at once; it is started again.
inline std::unique_ptr<Peer> start_window_manager() {
  const auto managed = [] {
    return run_text("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto peer = std::make_unique<Peer>("openbox");
    EXPECT_TRUE(peer->running()) << "openbox did not start";
    bool ended = false;
    const bool seen =
        lumarel::testing::eventually([&] { return (ended = peer->ended()) || managed(); }, kPeers);
    if (ended) continue;
    EXPECT_TRUE(seen) << "openbox did not take the screen";
    return peer;
  }
  ADD_FAILURE() << "openbox could not open the display";
  return nullptr;
}

// xcompmgr, once it owns the compositing selection.
inline std::unique_ptr<Peer> start_compositor() {
  auto peer = std::make_unique<Peer>("xcompmgr");
  EXPECT_TRUE(peer->running()) << "xcompmgr did not start";
  EXPECT_TRUE(lumarel::testing::eventually(compositing_selection_owned, kPeers))
      << "xcompmgr took no compositing selection";
  return peer;
}

// A solid desktop colour, so that what shows through a window can be told apart: the root
// window's background, and the wallpaper a compositor paints (else xcompmgr paints grey). The X
// server resets when its last client leaves, so the connection stays open for the test.
struct Desktop {
  static constexpr unsigned long kColour = 0x3a6ea5;
  Display* d = XOpenDisplay(nullptr);
  Desktop() {
    if (!d) return;
    const ::Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, kColour);
    XClearWindow(d, root);
    const Pixmap wallpaper = XCreatePixmap(d, root, 8, 8, DefaultDepth(d, DefaultScreen(d)));
    GC gc = XCreateGC(d, wallpaper, 0, nullptr);
    XSetForeground(d, gc, kColour);
    XFillRectangle(d, wallpaper, gc, 0, 0, 8, 8);
    XFreeGC(d, gc);
    XChangeProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&wallpaper), 1);
    XSync(d, False);
  }
  ~Desktop() {
    if (d) XCloseDisplay(d);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  int distance(const Rgb& o) const {
    return std::max({std::abs(r - o.r), std::abs(g - o.g), std::abs(b - o.b)});
  }
};
inline std::ostream& operator<<(std::ostream& o, const Rgb& c) {
  return o << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

struct Shot {
  int width = 0, height = 0, stride = 0, channels = 0;
  std::vector<guchar> pixels;
  Rgb at(int x, int y) const {
    const guchar* p = pixels.data() + std::size_t(y) * stride + std::size_t(x) * channels;
    return {p[0], p[1], p[2]};
  }
};

using webshell::testing::on_main;

// Where pictures are kept for a look by eye: with the application's, or with the web pages'
// pictures from the browser suites (the real panel beside its simulated twin).
enum class Shots { App, Web };

// The screen as the X server shows it (the compositor's output when one runs), kept as a PNG.
inline Shot screenshot(const App& app, const std::string& name, Shots where = Shots::App) {
  const auto dir = std::filesystem::path(LUMAREL_BINARY_DIR) / "app" /
                   (where == Shots::Web ? "web/screenshots" : "screenshots");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = (dir / name).string();
  return on_main(app, [path] {
    Shot s;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pb =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!pb) return s;
    s.width = gdk_pixbuf_get_width(pb);
    s.height = gdk_pixbuf_get_height(pb);
    s.stride = gdk_pixbuf_get_rowstride(pb);
    s.channels = gdk_pixbuf_get_n_channels(pb);
    const guchar* data = gdk_pixbuf_get_pixels(pb);
    s.pixels.assign(data, data + std::size_t(s.stride) * s.height);
    gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return s;
  });
}

// Pages answer the test through the command "report"; every other command is the application's.
class Reports {
 public:
  bool handle(const App& app, webshell::Invoke& call) {
    if (call.command != "report") return handle_command(app, call);
    {
      std::lock_guard g(mutex_);
      seen_.push_back(call.args);
    }
    cv_.notify_all();
    call.resolver.resolve(nullptr);
    return true;
  }
  // The latest report of the stage, waiting for one up to the patience.
  std::optional<Json> wait(const std::string& stage, std::chrono::milliseconds patience = kPeers) {
    std::unique_lock lk(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lk, patience, [&] {
      for (const auto& r : seen_)
        if (r.is_object() && r.value("stage", "") == stage) found = r;
      return found.has_value();
    });
    return found;
  }
  // The earliest report of the stage, waiting for one up to the patience.
  std::optional<Json> first(const std::string& stage, std::chrono::milliseconds patience = kPeers) {
    std::unique_lock lk(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lk, patience, [&] {
      for (const auto& r : seen_)
        if (r.is_object() && r.value("stage", "") == stage) {
          found = r;
          break;
        }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> seen_;
};

// Evaluates the expression in the window's page and returns its value, reported under a stage
// of its own; nothing when the page does not answer within the patience.
inline std::optional<Json> ask(const App& app, Reports& reports, const std::string& label,
                               const std::string& expression, std::chrono::milliseconds patience = 2s) {
  static std::atomic<int> count{0};
  const std::string stage = "ask " + std::to_string(++count);
  auto w = app.get_window(label);
  if (!w) return std::nullopt;
  (void)w->eval("window.__LM_BRIDGE && Promise.resolve().then(() => (" + expression +
                ")).then((value) => window.__LM_BRIDGE.invoke('report', { stage: " + Json(stage).dump() +
                ", value: value === undefined ? null : value }));");
  auto r = reports.wait(stage, patience);
  if (!r) return std::nullopt;
  return (*r)["value"];
}

// Asks until the answer satisfies want; the last answer seen.
inline std::optional<Json> ask_until(const App& app, Reports& reports, const std::string& label,
                                     const std::string& expression,
                                     const std::function<bool(const Json&)>& want,
                                     std::chrono::milliseconds limit = kPeers) {
  std::optional<Json> last;
  lumarel::testing::eventually(
      [&] {
        last = ask(app, reports, label, expression);
        return last && want(*last);
      },
      limit);
  return last;
}

// Calls the command from the page of the window and reports its answer ({ value } or { error })
// under the stage's name.
inline void invoke_from(const App& app, const std::string& label, const std::string& stage,
                        const std::string& command, const Json& args) {
  const std::string report =
      "(more) => window.__LM_BRIDGE.invoke('report', Object.assign({ stage: " + Json(stage).dump() +
      " }, more))";
  const std::string js = "window.__LM_BRIDGE.invoke(" + Json(command).dump() + ", " + args.dump() +
                         ").then((value) => (" + report + ")({ value }), (error) => (" + report +
                         ")({ error: String(error) }));";
  auto w = app.get_window(label);
  ASSERT_TRUE(w) << "no window " << label;
  ASSERT_TRUE(w->eval(js));
}

// Whether the window has faded in all the way (a fade only runs under a compositor).
inline bool opaque(const App& app, const std::string& label) {
  return on_main(app, [app, label] {
    auto w = app.get_window(label);
    if (!w) return false;
    auto handle = w->native_handle();
    return handle && *handle && gtk_widget_get_opacity(GTK_WIDGET(*handle)) >= 1.0;
  });
}

// Waits until the window is opaque and its page has painted two frames with no entrance or
// change still moving (endless animations aside): what a picture of it should show.
inline bool settled(const App& app, Reports& reports, const std::string& label) {
  constexpr const char* kStill =
      "new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done("
      "!document.getAnimations().some((a) => a.playState === 'running' &&"
      " a.effect.getComputedTiming().iterations !== Infinity)))))";
  return lumarel::testing::eventually([&] { return opaque(app, label); }, kPeers) &&
         ask_until(app, reports, label, kStill, [](const Json& v) { return v == true; }) == Json(true);
}

// The phase of the application's lock session.
inline Phase phase(const App& app) {
  const auto state = app.state<AppState>();
  auto guard = state->lock();
  return guard->phase;
}

// The X window of the shell's window (0 when it has none yet).
inline unsigned long xid_of(const App& app, const std::string& label) {
  return on_main(app, [app, label]() -> unsigned long {
    auto w = app.get_window(label);
    if (!w) return 0;
    auto handle = w->native_handle();
    if (!handle || !*handle) return 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*handle));
    return gdk ? gdk_x11_window_get_xid(gdk) : 0;
  });
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Geometry& g) {
  return o << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// The X window's geometry as the X server reports it to xdotool.
inline Geometry x_geometry(unsigned long xid) {
  std::istringstream in(run_text("xdotool getwindowgeometry --shell " + std::to_string(xid)));
  Geometry g;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// Whether the X server shows the window (mapped, and its ancestors too), as xwininfo asks it.
inline bool x_viewable(unsigned long xid) {
  return xid && run_text("xwininfo -id " + std::to_string(xid) + " 2>/dev/null").find("IsViewable") !=
                    std::string::npos;
}

// Activates the StatusNotifierItem of this process at a screen point, as a tray host does.
inline bool activate_tray_at(int x, int y) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // The item's name ends in a count of the trays this process made; the newest is the app's.
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  std::string name;
  if (GVariant* names = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
          G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr)) {
    GVariantIter* it = nullptr;
    const gchar* n = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &n)) {
      const std::string candidate = n;
      if (candidate.rfind(prefix, 0) == 0 && (name.empty() || std::stoi(candidate.substr(prefix.size())) >
                                                                  std::stoi(name.substr(prefix.size()))))
        name = candidate;
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  if (name.empty()) {
    ADD_FAILURE() << "no StatusNotifierItem of this process on the bus";
    g_object_unref(bus);
    return false;
  }
  const int count = std::stoi(name.substr(prefix.size()));
  const std::string path = "/StatusNotifierItem" + (count == 1 ? std::string() : std::to_string(count - 1));
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.kde.StatusNotifierItem",
                                            "Activate", g_variant_new("(ii)", x, y), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (r) g_variant_unref(r);
  if (error) {
    ADD_FAILURE() << "Activate: " << error->message;
    g_error_free(error);
  }
  g_object_unref(bus);
  return r != nullptr;
}

// How a start ends once its body returns: the loop quits, or the program starts again as an
// installed update restarts it (the process is replaced, with the same arguments).
enum class End { Quit, Restart };

// One start of the application with setup as the options say; the body runs on a second thread
// and the start ends as it returns, quitting with quit_code.
// `at_ready`, if given, runs on the main loop as the application has started, before the start-up
// can show any window.
inline int run_app(Reports& reports, StartOptions options, int quit_code,
                   const std::function<End(const App&)>& body,
                   const std::function<void(const App&)>& at_ready = {}) {
  auto context = shell_context(run::inner(EmbeddedFiles::built_in()));
  auto built = configure(webshell::gtk::make_backend(), options)
                   .invoke_handler([&reports](const App& app, webshell::Invoke& call) {
                     return reports.handle(app, call);
                   })
                   .build(context);
  EXPECT_TRUE(built) << built.error();
  if (!built) return -1;
  std::thread t;
  const int code = built->run([&](const App& a, const webshell::RunEvent& e) {
    if (e.kind == webshell::RunEvent::Kind::Ready && at_ready) at_ready(a);
    on_run_event(a, e);
    if (e.kind != webshell::RunEvent::Kind::Ready) return;
    t = std::thread([a, &body, quit_code] {
      if (body(a) == End::Restart)
        a.restart();
      else
        a.exit(quit_code);
    });
  });
  if (t.joinable()) t.join();
  return code;
}

// A start whose body only checks: the loop quits with 7 once it returns.
inline int run_app(Reports& reports, StartOptions options, const std::function<void(const App&)>& body,
                   const std::function<void(const App&)>& at_ready = {}) {
  return run_app(
      reports, options, 7,
      [&body](const App& a) {
        body(a);
        return End::Quit;
      },
      at_ready);
}

}  // namespace lumarel_lib::display
