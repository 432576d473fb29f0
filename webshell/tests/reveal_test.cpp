// How the real backend shows a window under Xvfb, with WebKit compositing as in the product: a
// window whose page is hidden until it maps draws that page the moment X maps it, a window draws
// its page's surface where the page has not drawn yet, and the window reads light or dark as
// WebKit does for the page's prefers-color-scheme.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumarel/testing/wait.hpp"
#include "lumarel/testing/webshell/interface.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "webshell/gtk.hpp"

#include <gtk/gtk.h>

namespace webshell {
namespace {

using lumarel::testing::eventually;
using testing::on_main;
using namespace std::chrono_literals;

// The page builds its content (red), after a placeholder (blue), and then says it is ready.
constexpr const char* kPage = R"JS(
document.body.style.background = '#ff0000';
setTimeout(() => window.__LM_BRIDGE.invoke('shell:window|ready', {}), 50);
)JS";

std::shared_ptr<StaticContext> context() {
  StaticContext::Options o;
  o.files["/index.html"] =
      "<!doctype html><html><head><style>html, body { margin: 0; height: 100%; background: #0000ff; }</style>"
      "<script type=\"module\" src=\"/page.js\"></script></head><body></body></html>";
  o.files["/page.js"] = kPage;
  // Its process too busy to draw while the test looks.
  o.files["/busy.html"] =
      "<!doctype html><html><head><script>const end = Date.now() + 10000; while (Date.now() < end) "
      "{}</script>"
      "</head><body></body></html>";
  o.files["/plain.html"] =
      "<!doctype html><html><head><style>html, body { margin: 0; height: 100%; background: transparent; }"
      "</style></head><body></body></html>";
  return std::make_shared<StaticContext>(o);
}

// As the product runs: WebKit composites, and draws a page only while its window is mapped.
void composite_as_the_product_does() { unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE"); }

struct Counts {
  int red = 0, blue = 0, backdrop = 0, clear = 0, other = 0;
};

// What the window draws, as GTK draws it to the screen, read from its pixels (ARGB, rows from the
// top); backdrop is the colour given.
Counts draw_window(GtkWidget* window, std::uint32_t backdrop) {
  const int w = gtk_widget_get_allocated_width(window), h = gtk_widget_get_allocated_height(window);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  Counts c;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = *reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride + x * 4);
      const std::uint32_t alpha = p >> 24, rgb = p & 0xffffff;
      if (alpha < 8)
        ++c.clear;
      else if (rgb == 0xff0000)
        ++c.red;
      else if (rgb == 0x0000ff)
        ++c.blue;
      else if (rgb == backdrop)
        ++c.backdrop;
      else
        ++c.other;
    }
  }
  cairo_surface_destroy(surface);
  return c;
}

// What each window drew at the moment it mapped.
struct AtMap {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Counts> seen;
  std::uint32_t backdrop = 0;

  static gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer self_ptr) {
    auto* self = static_cast<AtMap*>(self_ptr);
    auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(widget)) return TRUE;
    const Counts c = draw_window(widget, self->backdrop);
    {
      std::lock_guard g(self->mutex);
      self->seen.push_back(c);
    }
    self->cv.notify_all();
    return TRUE;
  }
  std::optional<Counts> first() {
    std::unique_lock lk(mutex);
    if (!cv.wait_for(lk, 60s, [&] { return !seen.empty(); })) return std::nullopt;
    return seen.front();
  }
};

TEST(GtkReveal, AWindowWhosePageWasHiddenDrawsThatPageTheMomentItMaps) {
  composite_as_the_product_does();
  AtMap maps;
  maps.backdrop = 0x00ff00;
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  const guint map_signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(map_signal, 0, &AtMap::on_map, &maps, nullptr);
  auto app = Builder(gtk::make_backend()).build(context());
  ASSERT_TRUE(app);
  const int code = testing::run_body(*app, [&](const App& a) {
    auto w = WebviewWindowBuilder(a, "main", "index.html")
                 .inner_size(200, 120)
                 .decorations(false)
                 .resizable(false)
                 .background_color(Rgba{0, 255, 0, 255})
                 .waits_for_page(true)
                 .build();
    ASSERT_TRUE(w) << w.error();
    const auto seen = maps.first();
    ASSERT_TRUE(seen) << "the window never mapped";
    // Whole, built: neither the window's bare background nor the page's placeholder.
    EXPECT_EQ(seen->red, 200 * 120) << "at map: red " << seen->red << ", placeholder " << seen->blue
                                    << ", bare window " << seen->backdrop << ", clear " << seen->clear;
  });
  g_signal_remove_emission_hook(map_signal, hook);
  EXPECT_EQ(code, 7);
}

// A transparent window with a fill (an island where the screen shows no transparency), whose
// page cannot draw (its process is busy): where the page has not drawn, the window shows the
// fill, before the page's first frame and in the new part once it grows, never its bare
// transparent pixels, which X shows black.
TEST(GtkReveal, WhereThePageHasNotDrawnTheWindowShowsItsFill) {
  composite_as_the_product_does();
  auto app = Builder(gtk::make_backend()).build(context());
  ASSERT_TRUE(app);
  const int code = testing::run_body(*app, [&](const App& a) {
    auto w = WebviewWindowBuilder(a, "island-0", "busy.html")
                 .inner_size(200, 40)
                 .decorations(false)
                 .resizable(false)
                 .transparent(true)
                 .build();
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->paint_surface(Rgba{0x20, 0x1b, 0x17, 255}, 0));
    auto handle = w->native_handle();
    ASSERT_TRUE(handle && *handle);
    auto* window = GTK_WIDGET(*handle);
    // The height of the last frame GTK drew: once drawn at a size, the window is laid out at it.
    static std::atomic<int> drawn_height{0};
    drawn_height = 0;
    ASSERT_TRUE(a.run_on_main_thread([window] {
      g_signal_connect_after(window, "draw",
                             G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) -> gboolean {
                               drawn_height = gtk_widget_get_allocated_height(widget);
                               return FALSE;
                             }),
                             nullptr);
    }));
    // As built, then grown; the next thing GTK does after drawing at a new size is nothing.
    for (const LogicalSize size : {LogicalSize{200, 40}, LogicalSize{200, 160}}) {
      SCOPED_TRACE(std::to_string(int(size.height)) + " tall");
      if (size.height != 40) {
        ASSERT_TRUE(w->set_size(size));
      }
      ASSERT_TRUE(eventually([&] { return drawn_height.load() == int(size.height); }))
          << "the window never drew at its size";
      const Counts drawn = on_main(a, [window] { return draw_window(window, 0x201b17); });
      EXPECT_EQ(drawn.backdrop, 200 * int(size.height))
          << "bare pixels: " << drawn.clear << ", fill " << drawn.backdrop << ", other " << drawn.other;
    }
  });
  EXPECT_EQ(code, 7);
}

// The window says light or dark as WebKit tells the page through prefers-color-scheme, for each
// way the desktop can say it. Each row flips the answer, so a page not yet told cannot pass.
TEST(GtkReveal, TheWindowAndItsPageAgreeOnLightAndDark) {
  struct Row {
    bool prefer_dark;
    const char* theme_name;
    const char* gtk_theme;  // the variable GTK_THEME, or none
    bool dark;
  };
  const Row rows[] = {
      {false, "Adwaita", nullptr, false},        {true, "Adwaita", nullptr, true},
      {false, "Adwaita:dark", nullptr, false},   {false, "Nordic-Dark", nullptr, true},
      {false, "Adwaita-dark", "Adwaita", false}, {false, "Adwaita", "Adwaita:dark", true},
      {false, "Default", nullptr, false},
  };
  std::mutex mutex;
  std::optional<bool> page_dark;
  auto app = Builder(gtk::make_backend())
                 .invoke_handler([&](const App&, Invoke& call) {
                   if (call.command != "report") return false;
                   std::lock_guard g(mutex);
                   page_dark = call.args.value("dark", false);
                   call.resolver.resolve(nullptr);
                   return true;
                 })
                 .build(context());
  ASSERT_TRUE(app);
  const int code = testing::run_body(*app, [&](const App& a) {
    auto w = WebviewWindowBuilder(a, "main", "plain.html").inner_size(100, 100).build();
    ASSERT_TRUE(w) << w.error();
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.theme_name) + (row.prefer_dark ? ", preferring dark" : "") +
                   (row.gtk_theme ? std::string(", GTK_THEME ") + row.gtk_theme : std::string()));
      ASSERT_TRUE(a.run_on_main_thread([row] {
        if (row.gtk_theme)
          g_setenv("GTK_THEME", row.gtk_theme, TRUE);
        else
          g_unsetenv("GTK_THEME");
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", row.prefer_dark,
                     "gtk-theme-name", row.theme_name, nullptr);
      }));
      const bool told = eventually(
          [&] {
            {
              std::lock_guard g(mutex);
              page_dark.reset();
            }
            (void)w->eval(
                "window.__LM_BRIDGE.invoke('report', { dark: matchMedia('(prefers-color-scheme: "
                "dark)').matches })");
            // A page still loading drops the question; it is asked again.
            const bool answered = eventually(
                [&] {
                  std::lock_guard g(mutex);
                  return page_dark.has_value();
                },
                2s);
            std::lock_guard g(mutex);
            return answered && *page_dark == row.dark;
          },
          60s);
      EXPECT_TRUE(told) << "the page never read " << (row.dark ? "dark" : "light");
      EXPECT_EQ(w->theme().value(), row.dark ? Theme::Dark : Theme::Light);
    }
    ASSERT_TRUE(a.run_on_main_thread([] { g_unsetenv("GTK_THEME"); }));
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace webshell
