// Every window of the real application on the real GTK shell under Xvfb, watched as its user
// sees it: the screen where the window is is read every 30 ms from the moment it maps, or changes
// size, for 1.5 s. No frame may be black (where WebKit has not drawn, a transparent window shows
// black without a compositor), and no window maps blank or half-built: what its page holds the
// moment it maps is checked (the panel's footer names Ctrl + Alt + U, none of the words its page
// holds before the system has answered shows, entrances have ended), and every frame of the panel
// has its footer's text in it. WebKit composites as it does in the product.

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <fstream>
#include <memory>

// Tall enough for the whole panel, so that it can grow.
#define LUMAREL_TEST_SCREEN "1280x1100x24"
#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "session.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;
using Clock = std::chrono::steady_clock;

// A way of looking, not a limit: on a loaded machine there are fewer frames, never a failure.
constexpr auto kEvery = 30ms;
constexpr auto kWatch = 1500ms;
// A frame with more pure black than this shows a hole where nothing was drawn.
constexpr double kMostBlack = 0.02;
// A frame of one colour but for this share shows nothing yet.
constexpr double kBlankShare = 0.995;
// What a decorated window's border may take of each side.
constexpr int kBorder = 8;
// The panel's footer band must hold at least this share of text and button pixels.
constexpr double kLeastFooterInk = 0.01;
constexpr std::uint32_t kDesktop = 0x3a6ea5;

int distance(std::uint32_t a, std::uint32_t b) {
  const auto c = [](std::uint32_t v, int s) { return int((v >> s) & 0xff); };
  return std::max({std::abs(c(a, 16) - c(b, 16)), std::abs(c(a, 8) - c(b, 8)), std::abs(c(a, 0) - c(b, 0))});
}

// One reading of the screen where the window is.
struct Frame {
  Clock::time_point at;
  int width = 0, height = 0;
  double black = 0;     // share of pure black pixels
  double dominant = 0;  // share of the commonest colour in the window's body
  std::uint32_t commonest = 0;
  double footer_ink = 1;              // share of the footer band's pixels far from the panel's surface
  std::vector<std::uint32_t> pixels;  // kept for the first frame and the first few failing ones
  bool blank() const { return dominant > kBlankShare && distance(commonest, kDesktop) > 8; }
  bool black_hole() const { return black > kMostBlack; }
};

std::ostream& operator<<(std::ostream& o, const Frame& f) {
  char colour[16];
  std::snprintf(colour, sizeof colour, "#%06x", unsigned(f.commonest));
  return o << f.width << "x" << f.height << " black " << f.black << ", " << colour << " " << f.dominant
           << ", footer text " << f.footer_ink;
}

// Reads one window every kEvery on an X connection and thread of its own (xcb: a window that
// goes away is an error reply, not the process's X error handler).
class Watch {
 public:
  enum class From { Map, Resize };

  Watch(const App& app, std::string label, From from)
      : app_(app), label_(std::move(label)), from_(from), thread_([this] { run(); }) {}
  ~Watch() {
    stop_ = true;
    thread_.join();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Waits until kWatch has passed since the window mapped (or first changed size).
  bool done() {
    return eventually([&] { return finished_.load(); }, kPeers + kWatch);
  }
  // The frames from the map (or the change of size) on.
  std::vector<Frame> frames() {
    std::lock_guard g(mutex_);
    return frames_;
  }
  int seen() const { return seen_.load(); }

 private:
  void run() {
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
      xcb_disconnect(x);
      return;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    std::uint32_t xid = 0;
    std::optional<std::pair<int, int>> first_size;
    std::optional<Clock::time_point> start;
    while (!stop_ && !finished_) {
      if (!xid) xid = std::uint32_t(xid_of(app_, label_));
      if (xid) {
        if (auto f = read(x, screen, xid)) {
          ++seen_;
          const auto size = std::make_pair(f->width, f->height);
          if (!first_size) first_size = size;
          const bool counts = from_ == From::Map || size != *first_size;
          if (counts && !start) start = f->at;
          if (start) {
            std::lock_guard g(mutex_);
            const bool failing = f->black_hole() || f->blank() || f->footer_ink < kLeastFooterInk;
            if (!frames_.empty() && !(failing && kept_++ < 4)) f->pixels.clear();
            frames_.push_back(std::move(*f));
          }
          if (start && Clock::now() - *start >= kWatch) finished_ = true;
        }
      }
      std::this_thread::sleep_for(kEvery);
    }
    xcb_disconnect(x);
  }

  // The window's area of the screen, when the X server shows the window.
  std::optional<Frame> read(xcb_connection_t* x, const xcb_screen_t* screen, std::uint32_t xid) {
    auto* attributes = xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, xid), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    if (!viewable) return std::nullopt;
    auto* geometry = xcb_get_geometry_reply(x, xcb_get_geometry(x, xid), nullptr);
    auto* at =
        xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, xid, screen->root, 0, 0), nullptr);
    std::optional<Frame> frame;
    if (geometry && at) {
      const int left = std::max(0, int(at->dst_x)), top = std::max(0, int(at->dst_y));
      const int right = std::min(int(screen->width_in_pixels), at->dst_x + int(geometry->width));
      const int bottom = std::min(int(screen->height_in_pixels), at->dst_y + int(geometry->height));
      if (right > left && bottom > top) {
        const auto when = Clock::now();
        auto* image = xcb_get_image_reply(
            x,
            xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, std::int16_t(left), std::int16_t(top),
                          std::uint16_t(right - left), std::uint16_t(bottom - top), ~0u),
            nullptr);
        if (image && xcb_get_image_data_length(image) >= (right - left) * (bottom - top) * 4) {
          frame = measure(when, right - left, bottom - top,
                          reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image)));
        }
        free(image);
      }
    }
    free(geometry);
    free(at);
    return frame;
  }

  Frame measure(Clock::time_point when, int w, int h, const std::uint32_t* data) {
    Frame f;
    f.at = when;
    f.width = w;
    f.height = h;
    f.pixels.resize(std::size_t(w) * h);
    // Colours by their top five bits a channel, in the window's body: below its top fifth, where
    // a title bar of the window's own would hide a blank page, and inside the border a decorated
    // window draws around it.
    std::vector<std::uint32_t> counts(1 << 15, 0);
    std::size_t black = 0, body = 0;
    const int inset = std::min(kBorder, std::min(w, h) / 8);
    for (std::size_t i = 0; i < f.pixels.size(); ++i) {
      const std::uint32_t p = data[i] & 0xffffff;
      f.pixels[i] = p;
      if (p == 0) ++black;
      const int x = int(i % std::size_t(w)), y = int(i / std::size_t(w));
      if (y < h / 5 || y >= h - inset || x < inset || x >= w - inset) continue;
      ++counts[((p >> 9) & 0x7c00) | ((p >> 6) & 0x3e0) | ((p >> 3) & 0x1f)];
      ++body;
    }
    const auto most = std::max_element(counts.begin(), counts.end());
    const auto bucket = std::uint32_t(most - counts.begin());
    f.commonest = ((bucket & 0x7c00) << 9) | ((bucket & 0x3e0) << 6) | ((bucket & 0x1f) << 3);
    f.dominant = body ? double(*most) / double(body) : 1;
    f.black = double(black) / double(f.pixels.size());
    if (label_ == "main") {
      // Above the bottom margin, inside the rounded card: where the footer's lines are.
      const std::uint32_t surface = 0xf6f3ee;
      std::size_t ink = 0, all = 0;
      for (int y = std::max(0, h - 70); y < h - 8; ++y)
        for (int xx = 16; xx < w - 16; ++xx, ++all)
          if (distance(f.pixels[std::size_t(y) * w + xx], surface) > 64) ++ink;
      f.footer_ink = all ? double(ink) / double(all) : 0;
    }
    return f;
  }

  App app_;
  std::string label_;
  From from_;
  std::mutex mutex_;
  std::vector<Frame> frames_;  // under mutex_
  int kept_ = 0;               // under mutex_
  std::atomic<bool> stop_{false}, finished_{false};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

void save(const Frame& f, const std::string& name) {
  const auto dir = std::filesystem::path(LUMAREL_BINARY_DIR) / "app" / "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::vector<guchar> rgb(f.pixels.size() * 3);
  for (std::size_t i = 0; i < f.pixels.size(); ++i) {
    rgb[i * 3] = guchar(f.pixels[i] >> 16);
    rgb[i * 3 + 1] = guchar(f.pixels[i] >> 8);
    rgb[i * 3 + 2] = guchar(f.pixels[i]);
  }
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, f.width, f.height,
                                           f.width * 3, nullptr, nullptr);
  gdk_pixbuf_save(pb, (dir / name).c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

// What the watched window's page held the moment its window mapped. Asked from the map itself, on
// the main thread: the question reaches the page before any answer the main thread sends after
// the map, so the page cannot have moved on much.
struct MapProbe {
  static constexpr const char* kStage = "mapped";
  std::mutex mutex;
  std::optional<App> app;
  std::string label, probe;

  static gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer self_ptr) {
    auto* self = static_cast<MapProbe*>(self_ptr);
    auto* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(widget)) return TRUE;
    std::optional<App> app;
    {
      std::lock_guard g(self->mutex);
      app = self->app;
    }
    if (!app || self->probe.empty()) return TRUE;
    auto w = app->get_window(self->label);
    if (!w) return TRUE;
    auto handle = w->native_handle();
    if (!handle || *handle != static_cast<void*>(widget)) return TRUE;
    (void)w->eval(std::string("window.__LM_BRIDGE.invoke('report', { stage: '") + kStage + "', value: (" +
                  self->probe + ") });");
    return TRUE;
  }
};

struct Scenario {
  const char* name = "";
  bool first_start = false;  // no tour seen yet: the tour opens instead of the panel
  bool at_login = false;
  std::string window = {};
  Watch::From from = Watch::From::Map;
  // Readies the application before the window is watched.
  std::function<void(const App&)> before = {};
  // Makes the window map or change size.
  std::function<void(const App&)> act = {};
  // What the page holds when its window maps (a script expression), and its check.
  const char* probe = "";
  std::function<void(const Json&)> built = {};
};

void lock_with_cover(const App& app, bool cover) {
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    guard->prefs.cover_screen = cover;
  }
  lock_from_tray(app, 600);
}

bool viewable(const App& app, const std::string& label) {
  return eventually([&] { return x_viewable(xid_of(app, label)); }, kPeers);
}

// The panel's footer names the keys that end a lock, from the system's answer, and none of the
// words a page still waiting for it holds show.
constexpr const char* kPanelProbe =
    "({ footer: (document.getElementById('footer')?.innerText ?? '').trim(),"
    " monitoring: document.body.innerText.includes('Input Monitoring') })";
void panel_built(const Json& v) {
  EXPECT_NE(v.value("footer", "").find("Ctrl + Alt + U"), std::string::npos) << "the footer: " << v["footer"];
  EXPECT_EQ(v["monitoring"], false) << "names Input Monitoring";
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {.name = "panel at a start", .window = "main", .probe = kPanelProbe, .built = panel_built},
      {.name = "tour",
       .first_start = true,
       .window = "welcome",
       // The first step's title, in place.
       .probe =
           "(() => { const t = document.querySelector('.wl__step[data-state=\"active\"] .wl__title');"
           " return { title: t ? t.textContent : '', opacity: t ? getComputedStyle(t).opacity : '' }; })()",
       .built =
           [](const Json& v) {
             EXPECT_EQ(v["title"], "Welcome to Lumarel");
             EXPECT_EQ(v["opacity"], "1");
           }},
      {.name = "panel from the tray while the tour shows",
       .first_start = true,
       .window = "main",
       .before = [](const App& app) { ASSERT_TRUE(viewable(app, "welcome")) << "the tour never showed"; },
       // At the screen's right edge, clear of the tour in the middle.
       .act = [](const App&) { ASSERT_TRUE(activate_tray_at(1279, 0)); },
       .probe = kPanelProbe,
       .built = panel_built},
      {.name = "panel growing with an update",
       .window = "main",
       .from = Watch::From::Resize,
       .before =
           [](const App& app) {
             ASSERT_TRUE(viewable(app, "main")) << "the panel never showed";
             // Settled at the height its page asked for.
             std::this_thread::sleep_for(kWatch);
           },
       .act =
           [](const App& app) {
             (void)app.emit_to("main", "update-available",
                               Json{{"version", "9.0.0"}, {"currentVersion", "1.1.0"}, {"notes", "Newer."}});
           }},
      {.name = "arming island",
       .at_login = true,
       .window = "island-0",
       .act = [](const App& app) { lock_with_cover(app, false); },
       // The countdown, in place.
       .probe = "({ state: document.getElementById('island').dataset.state,"
                " count: document.getElementById('arm-count').textContent,"
                " opacity: getComputedStyle(document.getElementById('arming')).opacity })",
       .built =
           [](const Json& v) {
             EXPECT_EQ(v["state"], "arming");
             EXPECT_TRUE(v["count"] == "3" || v["count"] == "2" || v["count"] == "1") << v["count"];
             EXPECT_EQ(v["opacity"], "1");
           }},
      {.name = "island growing to the locked view",
       .at_login = true,
       .window = "island-0",
       .from = Watch::From::Resize,
       .before =
           [](const App& app) {
             lock_with_cover(app, false);
             ASSERT_TRUE(viewable(app, "island-0")) << "the arming island never showed";
           }},
      {.name = "cover",
       .at_login = true,
       .window = "overlay-0",
       .act = [](const App& app) { lock_with_cover(app, true); },
       // The time left, on a cover in place.
       .probe = "({ time: document.getElementById('time').textContent,"
                " opacity: getComputedStyle(document.querySelector('.lm-overlay')).opacity })",
       .built =
           [](const Json& v) {
             const std::string time = v.value("time", "");
             EXPECT_TRUE(time.size() >= 4 && time[time.size() - 3] == ':') << "the time: " << time;
             EXPECT_EQ(v["opacity"], "1");
           }},
  };
  return all;
}

std::filesystem::path tour_flag() {
  return std::filesystem::path(g_get_user_data_dir()) / "app.lumarel.desktop" / "welcomed-v1";
}

std::string file_name(const std::string& scenario, bool composited) {
  std::string name = "frames-" + scenario + (composited ? "-composited" : "-plain") + ".png";
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

void watch_scenario(const Scenario& s, bool composited) {
  SCOPED_TRACE(s.name);
  // As the product runs: WebKit composites its pages, and draws them only once their window maps.
  unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  std::error_code ec;
  if (s.first_start) {
    std::filesystem::remove(tour_flag(), ec);
  } else {
    std::filesystem::create_directories(tour_flag().parent_path(), ec);
    std::ofstream(tour_flag()) << "1";
  }
  Desktop desktop;
  ASSERT_NE(desktop.d, nullptr);
  auto wm = start_window_manager();
  std::unique_ptr<Peer> compositor;
  if (composited) compositor = start_compositor();
  if (::testing::Test::HasFailure()) return;

  MapProbe maps;
  maps.label = s.window;
  if (s.from == Watch::From::Map) maps.probe = s.probe;
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  const guint map_signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(map_signal, 0, &MapProbe::on_map, &maps, nullptr);
  Reports reports;
  std::vector<Frame> frames;
  const auto late_before = webshell::gtk::windows_shown_without_picture();
  // Known to the probe, and watched, before any window can map: at a start the panel or the tour
  // maps on its own.
  std::unique_ptr<Watch> watch;
  const auto at_ready = [&](const App& app) {
    {
      std::lock_guard g(maps.mutex);
      maps.app = app;
    }
    if (!s.before && !s.act) watch = std::make_unique<Watch>(app, s.window, s.from);
  };
  const int code = run_app(
      reports, StartOptions{s.at_login, false},
      [&](const App& app) {
        if (s.before) s.before(app);
        if (::testing::Test::HasFailure()) return;
        if (!watch) watch = std::make_unique<Watch>(app, s.window, s.from);
        if (s.act) s.act(app);
        ASSERT_TRUE(watch->done()) << (s.from == Watch::From::Map ? "never mapped" : "never changed size")
                                   << " in " << watch->seen() << " readings";
        frames = watch->frames();
        watch.reset();
        if (phase(app) != Phase::Idle) finish(app, std::nullopt);
      },
      at_ready);
  watch.reset();
  {
    std::lock_guard g(maps.mutex);
    maps.app.reset();
  }
  g_signal_remove_emission_hook(map_signal, hook);
  EXPECT_EQ(code, 7);

  ASSERT_FALSE(frames.empty());
  std::cout
      << s.name << (composited ? ", composited" : ", plain") << ": " << frames.size() << " frames over "
      << std::chrono::duration_cast<std::chrono::milliseconds>(frames.back().at - frames.front().at).count()
      << " ms\n";
  // On a machine so busy that the page's process did not draw its picture in time, the window
  // shows its page's surface until WebKit draws: never black, but blank for a while.
  const bool picture_late = webshell::gtk::windows_shown_without_picture() > late_before;
  if (picture_late) std::cout << "a window showed without the picture of its page: blank frames allowed\n";
  const Frame* worst = &frames.front();
  for (const auto& f : frames) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(f.at - frames.front().at).count();
    SCOPED_TRACE("frame at " + std::to_string(at) + " ms");
    // A window that changes size may change its content as it does; one that maps shows it.
    const bool maps = s.from == Watch::From::Map && !picture_late;
    const bool panel_map = maps && s.window == "main";
    const bool bad = f.black_hole() || (maps && f.blank()) || (panel_map && f.footer_ink < kLeastFooterInk);
    EXPECT_LE(f.black, kMostBlack) << f;
    if (maps) {
      EXPECT_FALSE(f.blank()) << f;
    }
    if (panel_map) {
      EXPECT_GE(f.footer_ink, kLeastFooterInk) << "no footer: " << f;
    }
    if (bad && worst == &frames.front() && !f.pixels.empty()) worst = &f;
  }
  save(*worst, file_name(s.name, composited));

  if (s.built) {
    const auto mapped = reports.first(MapProbe::kStage, 10s);
    ASSERT_TRUE(mapped) << "the page did not say what it held when its window mapped";
    SCOPED_TRACE("when it mapped: " + (*mapped)["value"].dump());
    s.built((*mapped)["value"]);
  }
}

class FirstFrames : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FirstFrames, NoFrameIsBlackOrHalfBuiltWithoutACompositor) {
  watch_scenario(scenarios()[GetParam()], false);
}
TEST_P(FirstFrames, NoFrameIsBlackOrHalfBuiltUnderACompositor) {
  watch_scenario(scenarios()[GetParam()], true);
}

INSTANTIATE_TEST_SUITE_P(Windows, FirstFrames, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = scenarios()[info.param].name;
                           std::string out;
                           bool up = true;
                           for (char c : name) {
                             if (c == ' ') {
                               up = true;
                               continue;
                             }
                             out += up ? char(std::toupper(static_cast<unsigned char>(c))) : c;
                             up = false;
                           }
                           return out;
                         });

}  // namespace
}  // namespace lumarel_lib::display
