// The panel of the real application in the real GTK shell under Xvfb, with and without a
// compositor: it fits its page, hangs under the point where the tray icon was activated, and
// paints a readable surface behind the page. Screenshots are kept for a look by eye.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "commands.hpp"
#include "context/shell_context.hpp"
#include "lumarel/testing/wait.hpp"
#include "lumarel/testing/webshell/interface.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "shell/panel.hpp"
#include "shell/placement.hpp"
#include "startup.hpp"
#include "webshell/gtk.hpp"

// Last: Xlib's macros (None, Bool, Status...) reach no header of ours.
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

extern char** environ;

namespace lumarel_lib {
namespace {

using namespace std::chrono_literals;
using lumarel::testing::eventually;
using webshell::Json;

// The page, the X server and the compositor are peers in other processes, on a loaded machine.
constexpr auto kPeers = 60s;

// xcompmgr for the length of a test, once it owns the compositing selection.
class Compositor {
 public:
  Compositor() {
    char prog[] = "xcompmgr";
    char* argv[] = {prog, nullptr};
    if (posix_spawnp(&pid_, "xcompmgr", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~Compositor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

bool compositing_selection_owned() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != 0;
  XCloseDisplay(d);
  return owned;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
  int distance(const Rgb& o) const {
    return std::max({std::abs(r - o.r), std::abs(g - o.g), std::abs(b - o.b)});
  }
};

struct Shot {
  int width = 0, height = 0, stride = 0, channels = 0;
  std::vector<guchar> pixels;
  Rgb at(int x, int y) const {
    const guchar* p = pixels.data() + std::size_t(y) * stride + std::size_t(x) * channels;
    return {p[0], p[1], p[2]};
  }
};

// The screen as the X server shows it (the compositor's output when one runs); main thread.
Shot grab_screen(const std::filesystem::path& png) {
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  Shot s;
  if (!pb) return s;
  s.width = gdk_pixbuf_get_width(pb);
  s.height = gdk_pixbuf_get_height(pb);
  s.stride = gdk_pixbuf_get_rowstride(pb);
  s.channels = gdk_pixbuf_get_n_channels(pb);
  const guchar* data = gdk_pixbuf_get_pixels(pb);
  s.pixels.assign(data, data + std::size_t(s.stride) * s.height);
  std::filesystem::create_directories(png.parent_path());
  gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return s;
}

// Activates the StatusNotifierItem of this process at a screen point, as a tray host does.
bool activate_tray_at(int x, int y) {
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

// What the page says of itself: its viewport and the Lock button's rectangle.
constexpr const char* kAskPage = R"JS(
(() => {
  const lock = document.getElementById('lock');
  const r = lock ? lock.getBoundingClientRect() : null;
  window.__LM_BRIDGE.invoke('report', {
    width: window.innerWidth, height: window.innerHeight,
    lock: r && { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
    caret: document.documentElement.dataset.caret || null,
    room: parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--panel-room')) || null,
  });
})();
)JS";

// Reports every press the page receives, with its screen position.
constexpr const char* kWatchPresses = R"JS(
document.addEventListener('mousedown',
  (e) => window.__LM_BRIDGE.invoke('report', { press: [e.screenX, e.screenY] }), true);
window.__LM_BRIDGE.invoke('report', { watching: true });
)JS";

// Clicks at a screen point as the user's pointer would.
bool click_at(int x, int y) {
  const std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  return std::system(command.c_str()) == 0;
}

struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> items;
};

std::optional<double> stored_height(const webshell::App& app) {
  const auto place = shell::panel_place(app);
  std::lock_guard guard(place->mutex);
  return place->height;
}

// A solid desktop colour, so that what shows through the panel can be told apart. The X server
// resets when its last client leaves, so the connection stays open for the test.
struct Desktop {
  Display* d = XOpenDisplay(nullptr);
  Desktop() {
    if (!d) return;
    const ::Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, 0x3a6ea5);
    XClearWindow(d, root);
    XSync(d, False);
  }
  ~Desktop() {
    if (d) XCloseDisplay(d);
  }
};

void panel_on_screen(bool composited) {
  Desktop desktop;
  ASSERT_NE(desktop.d, nullptr);
  std::unique_ptr<Compositor> compositor;
  if (composited) {
    compositor = std::make_unique<Compositor>();
    ASSERT_TRUE(compositor->running()) << "xcompmgr did not start";
    ASSERT_TRUE(eventually(compositing_selection_owned, kPeers)) << "xcompmgr took no compositing selection";
  }
  auto reports = std::make_shared<Reports>();
  auto builder = configure(webshell::gtk::make_backend(), StartOptions{true, false});
  builder.invoke_handler([reports](const webshell::App& app, webshell::Invoke& call) {
    if (call.command != "report") return handle_command(app, call);
    {
      std::lock_guard g(reports->mutex);
      reports->items.push_back(call.args);
    }
    reports->cv.notify_all();
    call.resolver.resolve(nullptr);
    return true;
  });
  auto app = builder.build(shell_context(run::inner(EmbeddedFiles::built_in())));
  ASSERT_TRUE(app) << app.error();
  const std::string mode = composited ? "composited" : "plain";
  const auto png =
      std::filesystem::path(LUMAREL_BINARY_DIR) / "app/web/screenshots" / ("native-panel-" + mode + ".png");

  int code = webshell::testing::run_body(*app, [&](const webshell::App& a) {
    // Hidden, the page fits itself once it has loaded.
    ASSERT_TRUE(eventually([&] { return stored_height(a).has_value(); }, kPeers))
        << "the page sent no fit_panel";
    constexpr int kPointX = 700, kPointY = 0;
    ASSERT_TRUE(activate_tray_at(kPointX, kPointY));
    auto panel = a.get_window("main");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(eventually(
        [&] {
          auto v = panel->is_visible();
          return v && *v;
        },
        kPeers));
    // Asks the page about itself; null when it does not answer in time.
    auto ask = [&]() -> Json {
      {
        std::lock_guard g(reports->mutex);
        reports->items.clear();
      }
      if (!panel->eval(kAskPage)) return nullptr;
      std::unique_lock lk(reports->mutex);
      if (!reports->cv.wait_for(lk, 10s, [&] { return !reports->items.empty(); })) return nullptr;
      return reports->items.back();
    };
    // The page refits once it learns its room: wait until it has that room, and the window the
    // height the page asked for last.
    Json page;
    ASSERT_TRUE(eventually(
        [&] {
          page = ask();
          const auto h = stored_height(a);
          const auto inner = panel->inner_size();
          const auto layout = shell::panel_layout(a);
          if (page.is_null() || !h || !inner || !layout || !layout->caret) return false;
          return page["room"] == std::floor(layout->room) && page["height"] == double(inner->height) &&
                 inner->height == std::uint32_t(std::lround(*h));
        },
        kPeers))
        << "the window never took the page's height: " << page.dump();

    const auto layout = shell::panel_layout(a);
    const auto pos = panel->outer_position().value();
    const auto inner = panel->inner_size().value();
    // Hung under the point, the caret at it.
    EXPECT_EQ(pos.y, kPointY);
    ASSERT_TRUE(layout && layout->caret);
    EXPECT_NEAR(pos.x + *layout->caret, kPointX, 1.0);
    EXPECT_EQ(inner.width, 380u);
    // As tall as its content, or its room when the content is taller.
    EXPECT_LE(inner.height, std::uint32_t(layout->room));

    SCOPED_TRACE(page.dump());
    EXPECT_EQ(page["height"].get<double>(), double(inner.height));
    EXPECT_EQ(page["caret"], "top");
    ASSERT_TRUE(page["lock"].is_object()) << "no Lock button";
    EXPECT_GE(page["lock"]["top"].get<double>(), 0);
    EXPECT_GE(page["lock"]["left"].get<double>(), 0);
    EXPECT_LE(page["lock"]["bottom"].get<double>(), double(inner.height));
    EXPECT_LE(page["lock"]["right"].get<double>(), double(inner.width));

    // Let the fade in end and the page draw, then look at the screen.
    std::this_thread::sleep_for(1500ms);
    auto shot = std::make_shared<Shot>();
    std::promise<void> grabbed;
    ASSERT_TRUE(a.run_on_main_thread([&, shot] {
      *shot = grab_screen(png);
      grabbed.set_value();
    }));
    grabbed.get_future().wait();
    ASSERT_GT(shot->width, 0) << "no screenshot";
    ASSERT_LE(pos.x + int(inner.width), shot->width);
    ASSERT_LE(pos.y + int(inner.height), shot->height);
    const Rgb root = shot->at(shot->width - 3, shot->height - 3);
    // xcompmgr paints its own grey where no wallpaper is set.
    if (!composited) {
      EXPECT_EQ(root.distance(Rgb{0x3a, 0x6e, 0xa5}), 0) << "the desktop colour did not take";
    }
    const Rgb black{0, 0, 0};
    const Rgb surface{0xf6, 0xf3, 0xee};  // the light theme's panel surface
    // Down the left edge of the body, beside the text: the painted surface.
    for (int y = 40; y < int(inner.height) - 20; y += 40) {
      SCOPED_TRACE("y " + std::to_string(y));
      const Rgb p = shot->at(pos.x + 3, pos.y + y);
      EXPECT_GT(p.distance(black), 60);
      EXPECT_GT(p.distance(root), 20);
      EXPECT_LT(p.distance(surface), 24);
    }
    // The rounded corner is cut away: the desktop shows there, not a black square.
    const Rgb corner = shot->at(pos.x, pos.y + int(inner.height) - 1);
    EXPECT_LT(corner.distance(root), 24);
    // Beside the caret, above the body's top edge, the desktop shows too.
    EXPECT_LT(shot->at(pos.x + 40, pos.y + 4).distance(root), 24);

    // Clicks outside the outline fall through; inside, the page has them.
    {
      std::lock_guard g(reports->mutex);
      reports->items.clear();
    }
    ASSERT_TRUE(panel->eval(kWatchPresses));
    {
      std::unique_lock lk(reports->mutex);
      ASSERT_TRUE(reports->cv.wait_for(lk, 30s, [&] { return !reports->items.empty(); }));
      reports->items.clear();
    }
    ASSERT_TRUE(click_at(pos.x + 40, pos.y + 4));
    ASSERT_TRUE(click_at(pos.x + 4, pos.y + 200));
    std::unique_lock lk(reports->mutex);
    ASSERT_TRUE(reports->cv.wait_for(lk, 30s, [&] { return !reports->items.empty(); }))
        << "the page had no press";
    // Presses arrive in order: one outside would have come first.
    EXPECT_EQ(reports->items.front()["press"], (Json{pos.x + 4, pos.y + 200}));
  });
  EXPECT_EQ(code, 7);
}

// The page's content grows and shrinks, past its room and back, while the panel is shown and while
// it is hidden (then fitted first to a height taller than the screen, as at start-up); after every
// fit the window is exactly as tall as the page asked, and the page's viewport is that tall too.
void refits(bool composited) {
  Desktop desktop;
  ASSERT_NE(desktop.d, nullptr);
  std::unique_ptr<Compositor> compositor;
  if (composited) {
    compositor = std::make_unique<Compositor>();
    ASSERT_TRUE(compositor->running()) << "xcompmgr did not start";
    ASSERT_TRUE(eventually(compositing_selection_owned, kPeers)) << "xcompmgr took no compositing selection";
  }
  auto reports = std::make_shared<Reports>();
  auto builder = configure(webshell::gtk::make_backend(), StartOptions{true, false});
  builder.invoke_handler([reports](const webshell::App& app, webshell::Invoke& call) {
    if (call.command != "report") return handle_command(app, call);
    {
      std::lock_guard g(reports->mutex);
      reports->items.push_back(call.args);
    }
    reports->cv.notify_all();
    call.resolver.resolve(nullptr);
    return true;
  });
  auto app = builder.build(shell_context(run::inner(EmbeddedFiles::built_in())));
  ASSERT_TRUE(app) << app.error();

  int code = webshell::testing::run_body(*app, [&](const webshell::App& a) {
    ASSERT_TRUE(eventually([&] { return stored_height(a).has_value(); }, kPeers))
        << "the page sent no fit_panel";
    auto panel = a.get_window("main");
    ASSERT_TRUE(panel);
    auto visible = [&] {
      auto v = panel->is_visible();
      return v && *v;
    };
    // Runs the script in the page and returns its report; null when it does not answer in time.
    auto page = [&](const std::string& script) -> Json {
      {
        std::lock_guard g(reports->mutex);
        reports->items.clear();
      }
      if (!panel->eval(script)) return nullptr;
      std::unique_lock lk(reports->mutex);
      if (!reports->cv.wait_for(lk, 10s, [&] { return !reports->items.empty(); })) return nullptr;
      return reports->items.back();
    };
    for (int round = 0; round < 20; ++round) {
      // Heights past the room (the screen is 800 high) and back, shown and hidden.
      const int extra = (round * 337) % 1100;
      const bool hidden = round % 3 == 1;
      SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(extra) + " px more" +
                   (hidden ? ", fitted hidden" : ""));
      if (hidden) {
        shell::hide_panel(a);
        ASSERT_TRUE(eventually([&] { return !visible(); }, kPeers));
      } else if (!visible()) {
        shell::show_panel(a);
        ASSERT_TRUE(eventually(visible, kPeers));
      }
      const Json grown = page(
          "(() => { let s = document.getElementById('lm-test-extra');"
          " if (!s) { s = document.createElement('div'); s.id = 'lm-test-extra';"
          " document.querySelector('.app__body').append(s); }"
          " s.style.height = '" +
          std::to_string(extra) + "px'; s.style.flex = 'none';" +
          // Hidden, the page also forgets its room, as at start-up before the first placement: it
          // fits to its default room, taller than this screen, until the opening tells it.
          std::string(hidden ? " document.documentElement.style.removeProperty('--panel-room');"
                               " window.dispatchEvent(new Event('lm-panel-room'));"
                             : "") +
          " window.__LM_BRIDGE.invoke('report', { done: true }); })()");
      ASSERT_FALSE(grown.is_null()) << "the page did not answer";
      if (hidden) {
        shell::show_panel(a);
        ASSERT_TRUE(eventually(visible, kPeers));
      }
      Json seen;
      const bool fitted = eventually(
          [&] {
            seen = page(
                "window.__LM_BRIDGE.invoke('report', { height: window.innerHeight,"
                " card: "
                "parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--panel-card')) })");
            const auto h = stored_height(a);
            const auto inner = panel->inner_size();
            if (seen.is_null() || !h || !inner) return false;
            seen["window"] = inner->height;
            seen["asked"] = *h;
            return inner->height == std::uint32_t(std::lround(*h)) && seen["height"] == double(inner->height);
          },
          kPeers);
      ASSERT_TRUE(fitted) << "the window did not take the page's height: " << seen.dump();
    }
  });
  EXPECT_EQ(code, 7);
}

TEST(GtkPanel, ReadableFittedAndPlacedWithoutACompositor) { panel_on_screen(false); }
TEST(GtkPanel, TakesThePagesHeightAtEveryFitWithoutACompositor) { refits(false); }
TEST(GtkPanel, TakesThePagesHeightAtEveryFitWithACompositor) { refits(true); }
TEST(GtkPanel, ReadableFittedAndPlacedWithACompositor) { panel_on_screen(true); }

}  // namespace
}  // namespace lumarel_lib
