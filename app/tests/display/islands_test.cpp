// The application on the real GTK shell under its own Xvfb, with openbox managing the windows and
// a dock reserving a bar at the top of the screen: island preferences set through the panel page's
// command reach the open islands' X windows, are saved in "island.json", and come back when the
// application starts again.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands.hpp"
#include "context/shell_context.hpp"
#include "lumarel/testing/wait.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "startup.hpp"
#include "webshell/gtk.hpp"

// Last: Xlib's macros reach no header of ours.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

extern char** environ;

namespace lumarel_lib {
namespace {

using webshell::App;
using webshell::Json;
using namespace std::chrono_literals;

constexpr int kBarHeight = 30;  // the dock's reserved strip; Xvfb's screen is 1280 x 800

std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// openbox for the life of the test program: it turns the dock's strut into the work area.
class WindowManager {
 public:
  WindowManager() {
    char arg0[] = "openbox";
    char* argv[] = {arg0, nullptr};
    if (::posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    lumarel::testing::eventually([] {
      return run_text("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    });
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Geometry& g) {
  return o << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// The X window's geometry as the X server reports it to xdotool.
Geometry x_geometry(unsigned long xid) {
  std::istringstream in(run_text("xdotool getwindowgeometry --shell " + std::to_string(xid)));
  Geometry g;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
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

// Runs f on the main thread and waits for its result.
template <class F>
auto on_main(const App& app, F f) -> decltype(f()) {
  auto done = std::make_shared<std::promise<decltype(f())>>();
  auto result = done->get_future();
  EXPECT_TRUE(app.run_on_main_thread([done, f] { done->set_value(f()); }));
  return result.get();
}

unsigned long xid_of(const App& app, const std::string& label) {
  return on_main(app, [app, label]() -> unsigned long {
    auto w = app.get_window(label);
    if (!w) return 0;
    auto handle = w->native_handle();
    if (!handle) return 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*handle));
    return gdk ? gdk_x11_window_get_xid(gdk) : 0;
  });
}

// A dock along the top edge that reserves kBarHeight pixels, as a desktop's panel does.
void make_dock(const App& app) {
  on_main(app, [] {
    GtkWidget* dock = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(dock), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_decorated(GTK_WINDOW(dock), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(dock), 1280, kBarHeight);
    gtk_window_move(GTK_WINDOW(dock), 0, 0);
    gtk_widget_realize(dock);
    GdkWindow* w = gtk_widget_get_window(dock);
    const long strut[12] = {0, 0, kBarHeight, 0, 0, 0, 0, 0, 0, 1279, 0, 0};
    gdk_property_change(w, gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(strut), 12);
    gdk_property_change(w, gdk_atom_intern_static_string("_NET_WM_STRUT"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(strut), 4);
    gtk_widget_show(dock);
    // A plain desktop behind everything, so that the islands stand out in screenshots.
    GtkWidget* desktop = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(desktop), GDK_WINDOW_TYPE_HINT_DESKTOP);
    gtk_window_set_default_size(GTK_WINDOW(desktop), 1280, 800);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background: #8aa4bf; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(desktop), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_show(desktop);
    return true;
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
  // The first report of the stage, waiting for it up to the patience.
  std::optional<Json> wait(const std::string& stage, std::chrono::milliseconds patience = 60s) {
    std::unique_lock lk(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lk, patience, [&] {
      for (const auto& r : seen_)
        if (r.is_object() && r.value("stage", "") == stage) found = r;
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> seen_;
};

// Calls the command from the page of the window and reports its answer under the stage's name.
void invoke_from(const App& app, const std::string& label, const std::string& stage,
                 const std::string& command, const Json& args) {
  const std::string report =
      "(more) => window.__LM_BRIDGE.invoke('report', Object.assign({ stage: " + Json(stage).dump() +
      " }, more))";
  const std::string js = "window.__LM_BRIDGE.invoke(" + Json(command).dump() + ", " + args.dump() +
                         ").then((value) => (" + report + ")({ value }), (error) => (" + report +
                         ")({ error: String(error) }));";
  ASSERT_TRUE(app.get_window(label)->eval(js));
}

// Waits until the page of the window has its bridge and answers.
bool page_ready(const App& app, Reports& reports, const std::string& label) {
  const std::string stage = "ready " + label;
  for (int i = 0; i < 120; ++i) {
    auto w = app.get_window(label);
    if (w)
      (void)w->eval("window.__LM_BRIDGE && window.__LM_BRIDGE.invoke('report', { stage: '" + stage + "' });");
    if (reports.wait(stage, 500ms)) return true;
  }
  return false;
}

// Waits until the island page shows the view (its island's data-state).
bool island_shows(const App& app, Reports& reports, const std::string& label, const std::string& state) {
  for (int i = 0; i < 60; ++i) {
    const std::string stage = "state " + label + " " + std::to_string(i);
    if (auto w = app.get_window(label))
      (void)w->eval("window.__LM_BRIDGE && window.__LM_BRIDGE.invoke('report', { stage: '" + stage +
                    "', value: document.getElementById('island').dataset.state });");
    auto r = reports.wait(stage, 500ms);
    if (r && (*r)["value"] == state) return true;
  }
  return false;
}

// Waits until the island's X window has the geometry; returns the last one seen.
Geometry await_geometry(const App& app, const std::string& label, const Geometry& want) {
  Geometry seen;
  lumarel::testing::eventually([&] {
    if (const auto xid = xid_of(app, label)) seen = x_geometry(xid);
    return seen == want;
  });
  return seen;
}

// Saves a picture of the screen for a look by eye.
void screenshot(const App& app, const std::string& name) {
  const auto dir = std::filesystem::path(LUMAREL_BINARY_DIR) / "app" / "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = (dir / name).string();
  on_main(app, [path] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot) {
      gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
    return true;
  });
}

// One start of the application: setup as at a login start (no panel, no tour), the body on a
// second thread, then the end the body asks for: quit, or restart the program as an installed
// update does (the process starts again with the same arguments).
enum class End { Quit, Restart };
int run_app(Reports& reports, std::function<End(const App&)> body) {
  auto context = shell_context(run::inner(EmbeddedFiles::built_in()));
  auto built = configure(webshell::gtk::make_backend(), StartOptions{true, false})
                   .invoke_handler([&reports](const App& app, webshell::Invoke& call) {
                     return reports.handle(app, call);
                   })
                   .build(context);
  EXPECT_TRUE(built) << built.error();
  if (!built) return -1;
  std::thread t;
  const int code = built->run([&](const App& a, const webshell::RunEvent& e) {
    on_run_event(a, e);
    if (e.kind != webshell::RunEvent::Kind::Ready) return;
    t = std::thread([a, body] {
      if (body(a) == End::Restart)
        a.restart();
      else
        a.exit(0);
    });
  });
  if (t.joinable()) t.join();
  return code;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits until openbox reports the dock's strut as the top of the work area.
bool work_area_below_dock(const App& app) {
  return lumarel::testing::eventually([&] {
    auto monitors = app.available_monitors();
    return monitors && !monitors->empty() && (*monitors)[0].work_area.position.y == kBarHeight;
  });
}

// Keeps the preview going (each request extends it to 4 s) and reports under the stage.
void preview(const App& app, Reports& reports, const std::string& stage) {
  invoke_from(app, "main", stage, "preview_island", Json::object());
  ASSERT_TRUE(reports.wait(stage));
}

constexpr const char* kRestarted = "LUMAREL_ISLANDS_TEST_RESTARTED";
const Geometry kWideBelowDock{340, kBarHeight, 600, 160};

// The first start sets the preferences from the panel page and restarts the program; the second
// start (the same test, run again by the restart) finds them saved and applied.
TEST(IslandsOnTheDisplay, PreferencesReachTheIslandsAndComeBackAfterARestart) {
  const bool restarted = std::getenv(kRestarted) != nullptr;
  // openbox outlives the restart: the process is replaced, its child stays.
  std::optional<WindowManager> wm;
  if (!restarted) {
    wm.emplace();
    ASSERT_TRUE(wm->running());
  }

  if (!restarted) {
    Reports reports;
    const int code = run_app(reports, [&](const App& app) {
      make_dock(app);
      EXPECT_TRUE(work_area_below_dock(app));
      EXPECT_TRUE(page_ready(app, reports, "main"));
      if (::testing::Test::HasFailure()) return End::Quit;

      preview(app, reports, "preview");
      // Tall, 480 wide, centred, below the dock: X keeps the desktop's bars above the islands,
      // so even the layer Everything hangs them from the work area's top.
      EXPECT_EQ(await_geometry(app, "island-0", {400, kBarHeight, 480, 160}),
                (Geometry{400, kBarHeight, 480, 160}));
      // A preview lasts 4 s after its last request: a slow machine needs it kept going.
      preview(app, reports, "preview kept");
      EXPECT_TRUE(island_shows(app, reports, "island-0", "locked"));
      std::this_thread::sleep_for(500ms);  // the view's entrance, for the picture only
      screenshot(app, "island-preview-everything.png");

      preview(app, reports, "again");
      invoke_from(app, "main", "set", "set_island_prefs",
                  Json{{"prefs", Json{{"width", 600}, {"radius", 12}, {"layer", "windows"}}}});
      auto set = reports.wait("set");
      EXPECT_TRUE(set && (*set)["value"] == nullptr) << (set ? set->dump() : "no answer");
      // 600 wide, hung from the work area's top below the dock.
      EXPECT_EQ(await_geometry(app, "island-0", kWideBelowDock), kWideBelowDock);

      // The island page applies "island-prefs" once its listener is in place; a set with the same
      // value sends the event again.
      std::string radius;
      for (int i = 0; i < 40 && radius != "12px"; ++i) {
        const std::string n = std::to_string(i);
        preview(app, reports, "keep " + n);
        invoke_from(app, "main", "same " + n, "set_island_prefs",
                    Json{{"prefs", Json{{"width", 600}, {"radius", 12}, {"layer", "windows"}}}});
        EXPECT_TRUE(reports.wait("same " + n));
        (void)app.get_window("island-0")
            ->eval("window.__LM_BRIDGE.invoke('report', { stage: 'radius " + n +
                   "', value: document.documentElement.style.getPropertyValue('--island-r') });");
        auto r = reports.wait("radius " + n, 2s);
        radius = r ? (*r)["value"].get<std::string>() : "";
      }
      EXPECT_EQ(radius, "12px");
      screenshot(app, "island-preview-windows.png");
      if (::testing::Test::HasFailure()) return End::Quit;
      ::setenv(kRestarted, "1", 1);
      return End::Restart;
    });
    // Only reached when the first start failed: a restart replaces the process.
    EXPECT_EQ(code, 0);
    ADD_FAILURE() << "the first start did not restart the program";
    return;
  }

  Reports reports;
  std::filesystem::path saved;
  const int code = run_app(reports, [&](const App& app) {
    saved = app.app_data_dir().value() / "island.json";
    make_dock(app);
    EXPECT_TRUE(work_area_below_dock(app));
    EXPECT_TRUE(page_ready(app, reports, "main"));
    if (::testing::Test::HasFailure()) return End::Quit;
    invoke_from(app, "main", "get", "get_island_prefs", Json::object());
    auto got = reports.wait("get");
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ((*got)["value"],
                (Json{{"width", 600}, {"radius", 12}, {"scale", nullptr}, {"layer", "windows"}}));
    }
    preview(app, reports, "preview");
    EXPECT_EQ(await_geometry(app, "island-0", kWideBelowDock), kWideBelowDock);
    // A fresh island has the saved radius from its start-up values, without any event.
    EXPECT_TRUE(island_shows(app, reports, "island-0", "locked"));
    preview(app, reports, "preview kept");
    (void)app.get_window("island-0")
        ->eval(
            "window.__LM_BRIDGE.invoke('report', { stage: 'radius', value: "
            "document.documentElement.style.getPropertyValue('--island-r') });");
    auto radius = reports.wait("radius");
    EXPECT_TRUE(radius && (*radius)["value"] == "12px") << (radius ? radius->dump() : "no answer");
    return End::Quit;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_all(saved), R"({"width":600,"radius":12,"scale":null,"layer":"windows"})");
  // Python's json reads the same values.
  EXPECT_EQ(run_text("python3 -c \"import json,sys; d = json.load(open(sys.argv[1])); "
                     "print(d['width'], d['radius'], d['scale'], d['layer'])\" " +
                     saved.string()),
            "600 12 None windows\n");
}

}  // namespace
}  // namespace lumarel_lib
