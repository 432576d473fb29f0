// The windows of the real application on the real GTK shell under Xvfb, without a compositor: the
// tour, the preview island and the arming island map only once their page has loaded, so X never
// shows them black or empty while their page is still on its way.

#include <webkit2/webkit2.h>

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "platform/clock.hpp"
#include "session.hpp"
#include "shell/islands.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;

// Whether a page was still loading when its window was mapped.
struct Mapped {
  std::string page;
  bool loading = true;
};

// Every map of a window holding a webview, recorded on the main thread.
struct MapLog {
  std::mutex mutex;
  std::vector<Mapped> maps;

  static gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer self_ptr) {
    auto* self = static_cast<MapLog*>(self_ptr);
    auto* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(widget)) return TRUE;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) return TRUE;
    auto* view = WEBKIT_WEB_VIEW(child);
    const char* uri = webkit_web_view_get_uri(view);
    std::string page = uri ? uri : "";
    page = page.substr(page.find_last_of('/') + 1);
    std::lock_guard g(self->mutex);
    self->maps.push_back({page, bool(webkit_web_view_is_loading(view))});
    return TRUE;
  }

  std::vector<Mapped> snapshot() {
    std::lock_guard g(mutex);
    return maps;
  }
  // Waits for a map of the page.
  bool mapped(const std::string& page) {
    return eventually(
        [&] {
          for (const auto& m : snapshot())
            if (m.page == page) return true;
          return false;
        },
        kPeers);
  }
};

TEST(GtkShownPainted, TheTourAndTheIslandsMapOnceTheirPageHasLoaded) {
  // The session's timers stand still: arming lasts until the test ends it.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scoped_clock(clock);
  Desktop desktop;
  ASSERT_NE(desktop.d, nullptr);
  MapLog log;
  Reports reports;
  // In place before the application makes any window.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  const guint map_signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(map_signal, 0, &MapLog::on_map, &log, nullptr);
  // A first start, not at login: the tour opens.
  const int code = run_app(reports, StartOptions{false, false}, [&](const App& app) {
    ASSERT_TRUE(log.mapped("welcome.html")) << "the tour never showed";
    on_main(app, [app] {
      shell::preview_island(app);
      return true;
    });
    ASSERT_TRUE(log.mapped("island.html")) << "the preview island never showed";
    on_main(app, [app] {
      shell::close_islands(app);
      return true;
    });
    ASSERT_TRUE(eventually([&] { return !app.get_window("island-0"); }, kPeers));
    const auto before = log.snapshot().size();
    {
      const auto state = app.state<AppState>();
      auto guard = state->lock();
      guard->prefs.cover_screen = false;
    }
    lock_from_tray(app, 600);
    // Decided once the first report of the system is in, which may not be yet.
    ASSERT_TRUE(eventually([&] { return phase(app) == Phase::Arming; }, kPeers));
    ASSERT_TRUE(eventually(
        [&] {
          const auto maps = log.snapshot();
          return maps.size() > before && maps.back().page == "island.html";
        },
        kPeers))
        << "the arming island never showed";
    finish(app, std::nullopt);
  });
  EXPECT_EQ(code, 7);
  g_signal_remove_emission_hook(map_signal, hook);
  const auto maps = log.snapshot();
  for (const auto& m : maps) {
    SCOPED_TRACE(m.page);
    EXPECT_FALSE(m.loading) << "mapped while its page was still loading";
  }
  EXPECT_GE(maps.size(), 3u);
}

}  // namespace
}  // namespace lumarel_lib::display
