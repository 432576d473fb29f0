#include "shell/islands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "island_limits.hpp"
#include "later.hpp"
#include "platform/clock.hpp"
#include "shell/effects.hpp"
#include "shell/session_link.hpp"

namespace lumarel_lib::shell {

namespace {

using namespace island_limits;
constexpr double kCompactHeight = 40, kMinCompactWidth = 400;
constexpr auto kPreviewTime = std::chrono::seconds(4);
// Islands accept no focus, but a window manager may still move it when they appear; the panel
// gets it back after this.
constexpr auto kRefocusPanelAfter = std::chrono::milliseconds(80);

bool windows_layer(const IslandPrefs& prefs) { return prefs.layer == Layer::Windows; }

// The island card's colour (the dark theme's raised surface).
constexpr webshell::Rgba kIslandFill{0x20, 0x1b, 0x17, 255};

// Where the screen shows no transparency the window paints the card's colour behind the page,
// cut to the card's corners (the page zooms the whole island, corners included, by its scale).
void paint_island_surface(const webshell::Window& w) {
  const auto prefs = island_prefs(w.app());
  const double scale = std::fmin(std::fmax(prefs.scale.value_or(kDefaultScale), kMinScale), kMaxScale);
  const double radius = std::fmax(prefs.radius.value_or(kDefaultRadius), 0.0) * scale;
  (void)w.paint_surface(kIslandFill, radius);
}

// The preview, owned by the application. Its timers change on the main thread only, so a new
// request always replaces the pending end before it can run.
struct PreviewState {
  mutable std::mutex mutex;
  bool previewing = false;       // under mutex
  webshell::Timer end, refocus;  // main thread only
};

// The preview's end closes the islands only while no lock runs, read on the main thread. A lock
// begun elsewhere shows its islands after a hop to the main thread, so they open again after
// this closing, never before it.
void end_preview(const webshell::App& app) {
  {
    const auto preview = owned<PreviewState>(app);
    std::lock_guard guard(preview->mutex);
    preview->previewing = false;
  }
  if (no_lock_runs(app)) close_islands(app);
}

}  // namespace

IslandSize island_size(const IslandPrefs& prefs, std::size_t index, bool tall, bool has_notch) {
  // fmax and fmin pass over a NaN, so such a value counts as the bound.
  const double w0 = std::fmin(std::fmax(prefs.width.value_or(kDefaultWidth), kMinWidth), kMaxWidth);
  if (!tall) return {std::max(w0 - 40.0, kMinCompactWidth), kCompactHeight};
  const double scale = std::fmin(std::fmax(prefs.scale.value_or(kDefaultScale), kMinScale), kMaxScale);
  const double pad = (index == 0 && has_notch && !windows_layer(prefs)) ? 44.0 : 32.0;
  return {w0, std::round(pad + scale * 104.0 + 24.0)};
}

std::string island_script(std::size_t index, const IslandPrefs& prefs, bool has_notch) {
  const bool notch = index == 0 && has_notch;
  return std::string("window.__LM_ISLAND = { platform: 'linux', notch: ") + (notch ? "true" : "false") +
         ", prefs: " + to_json_text(prefs) + " };";
}

// On the injected clock, which the panel's focus rule reads too.
std::uint64_t unix_ms() {
  const auto ms = platform::clock()->unix_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void place_island(const webshell::Window& w, std::size_t index, const webshell::App& app, double width,
                  double height) {
  auto monitors = app.available_monitors();
  if (!monitors || index >= monitors->size()) return;
  const auto& m = (*monitors)[index];
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  // X stacks the desktop's own bars (docks) over every other window, so an island hung from the
  // display's very top would sit partly under the top bar: with either layer it hangs from the
  // work area's top, and stays inside the work area's sides.
  const auto& area = m.work_area;
  const double top = std::max(double(area.position.y), double(m.position.y));
  double x = (m.size.width / s - width) * 0.5 + m.position.x / s;
  const double left = area.position.x / s, right = (area.position.x + double(area.size.width)) / s;
  if (area.size.width > 0 && right - left >= width) x = std::clamp(x, left, right - width);
  (void)w.set_position(webshell::LogicalPosition{x, top / s});
  (void)w.set_size(webshell::LogicalSize{width, height});
  paint_island_surface(w);
}

void raise_above_menu_bar(const webshell::App& app, const webshell::Window& window) {
  // An absent layer counts as Everything. The level change runs on the main thread.
  raise_above_menu_bar(window, !windows_layer(island_prefs(app)));
}

void show_islands(const webshell::App& app, std::uint8_t mode) {
  islands_seen(app)->shown_at = unix_ms();
  auto monitors = app.available_monitors();
  if (!monitors) return;
  const bool tall = mode == kLockedTall;
  const bool has_notch = islands_seen(app)->has_notch.load();
  for (std::size_t n = 0; n < monitors->size(); ++n) {
    const auto prefs = island_prefs(app);
    const auto size = island_size(prefs, n, tall, has_notch);
    const std::string label = "island-" + std::to_string(n);
    auto window = app.get_window(label);
    if (!window) {
      auto built = webshell::WebviewWindowBuilder(app, label, "island.html")
                       .title("Lumarel")
                       .inner_size(size.width, size.height)
                       .resizable(false)
                       .decorations(false)
                       .transparent(true)
                       .always_on_top(true)
                       .shadow(false)
                       .focused(false)
                       .accepts_focus(false)
                       .visible_on_all_workspaces(true)
                       .waits_for_page(true)
                       .initialization_script(island_script(n, prefs, has_notch))
                       .build();
      if (!built) {
        std::fprintf(stderr, "could not open the island on monitor %zu: %s\n", n, built.error().c_str());
        continue;
      }
      window = *built;
      raise_above_menu_bar(app, *window);
    }
    place_island(*window, n, app, size.width, size.height);
    (void)window->show();
  }
}

void close_islands(const webshell::App& app) {
  {
    const auto preview = owned<PreviewState>(app);
    std::lock_guard guard(preview->mutex);
    preview->previewing = false;
  }
  for (const auto& w : app.windows())
    if (w.label().starts_with("island-")) (void)w.close();
}

std::shared_ptr<IslandsSeen> islands_seen(const webshell::App& app) { return owned<IslandsSeen>(app); }

bool island_previewing(const webshell::App& app) {
  const auto preview = owned<PreviewState>(app);
  std::lock_guard guard(preview->mutex);
  return preview->previewing;
}

void preview_island(const webshell::App& app) {
  if (!no_lock_runs(app)) return;
  on_main(app, [app] {
    const auto preview = owned<PreviewState>(app);
    preview->end = later(app, kPreviewTime, end_preview);
    {
      std::lock_guard guard(preview->mutex);
      if (std::exchange(preview->previewing, true)) return;
    }
    show_islands(app, kLockedTall);
    (void)app.emit("island-preview", nullptr);
    preview->refocus = later(app, kRefocusPanelAfter, [](const webshell::App& app) {
      auto panel = app.get_window("main");
      if (!panel) return;
      if (auto visible = panel->is_visible(); visible && *visible) (void)panel->set_focus();
    });
  });
}

}  // namespace lumarel_lib::shell
