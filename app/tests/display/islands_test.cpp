// The application on the real GTK shell under its own Xvfb, with openbox managing the windows and
// a dock reserving a bar at the top of the screen: island preferences set through the panel page's
// command reach the open islands' X windows, are saved in "island.json", and come back when the
// application starts again.

#include <fstream>

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"

namespace lumarel_lib::display {
namespace {

constexpr int kBarHeight = 30;  // the dock's reserved strip; Xvfb's screen is 1280 x 800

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

// Waits until the page of the window has its bridge and answers.
bool page_ready(const App& app, Reports& reports, const std::string& label) {
  return ask_until(app, reports, label, "true", [](const Json& v) { return v == true; }) == Json(true);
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

// The island's corner radius as the page applied it.
constexpr const char* kRadius = "document.documentElement.style.getPropertyValue('--island-r')";

// Keeps the preview going until island-0's page shows the view (its island's data-state): a
// preview ends 4 s after its last request, which a loaded machine outlasts.
bool preview_shows(const App& app, Reports& reports, const std::string& state) {
  static int n = 0;  // stages are never reused
  return lumarel::testing::eventually(
      [&] {
        preview(app, reports, "showing " + state + " " + std::to_string(++n));
        return ask(app, reports, "island-0", "document.getElementById('island').dataset.state") ==
               Json(state);
      },
      kPeers);
}

constexpr const char* kRestarted = "LUMAREL_ISLANDS_TEST_RESTARTED";
const Geometry kWideBelowDock{340, kBarHeight, 600, 160};

// The first start sets the preferences from the panel page and restarts the program; the second
// start (the same test, run again by the restart) finds them saved and applied.
TEST(IslandsOnTheDisplay, PreferencesReachTheIslandsAndComeBackAfterARestart) {
  const bool restarted = std::getenv(kRestarted) != nullptr;
  // openbox outlives the restart: the process is replaced, its child stays.
  std::unique_ptr<Peer> wm;
  if (!restarted) {
    wm = start_window_manager();
    ASSERT_FALSE(::testing::Test::HasFailure());
  }

  if (!restarted) {
    Reports reports;
    const int code = run_app(reports, StartOptions{true, false}, 0, [&](const App& app) {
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
      EXPECT_TRUE(preview_shows(app, reports, "locked"));
      (void)settled(app, reports, "island-0");  // the view's entrance, for the picture only
      (void)screenshot(app, "island-preview-everything.png");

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
        const auto r = ask(app, reports, "island-0", kRadius);
        radius = r && r->is_string() ? r->get<std::string>() : "";
      }
      EXPECT_EQ(radius, "12px");
      (void)screenshot(app, "island-preview-windows.png");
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
  const int code = run_app(reports, StartOptions{true, false}, 0, [&](const App& app) {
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
    EXPECT_TRUE(preview_shows(app, reports, "locked"));
    preview(app, reports, "preview kept");
    const auto radius = ask(app, reports, "island-0", kRadius, kPeers);
    EXPECT_TRUE(radius && *radius == "12px") << (radius ? radius->dump() : "no answer");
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
}  // namespace lumarel_lib::display
