#include "shell/islands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace lumarel_lib::shell {

namespace {

struct IslandSize {
  double width, height;
};

// With the default preferences: width 480 and scale 1.
IslandSize island_size(std::size_t index, std::uint8_t mode) {
  constexpr double w0 = 480.0, scale = 1.0;
  if (mode == kLockedTall) {
    const double pad = (index == 0 && HAS_NOTCH.load()) ? 44.0 : 32.0;
    return {w0, std::round(pad + scale * 104.0 + 24.0)};
  }
  return {std::max(w0 - 40.0, 400.0), 40.0};
}

std::string island_script(std::size_t index) {
  const bool notch = index == 0 && HAS_NOTCH.load();
  return std::string("window.__LM_ISLAND = { platform: 'macos', notch: ") + (notch ? "true" : "false") +
         ", prefs: {} };";
}

// Centred at the top of its display, over the menu bar.
void place_island(const webshell::Window& w, std::size_t index, const webshell::App& app, IslandSize size) {
  auto monitors = app.available_monitors();
  if (!monitors || index >= monitors->size()) return;
  const auto& m = (*monitors)[index];
  const double s = m.scale_factor;
  const double x = (m.size.width / s - size.width) * 0.5 + m.position.x / s;
  (void)w.set_position(webshell::LogicalPosition{x, m.position.y / s});
  (void)w.set_size(webshell::LogicalSize{size.width, size.height});
}

}  // namespace

std::uint64_t unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void show_islands(const webshell::App& app, std::uint8_t mode) {
  ISLAND_SHOWN_AT = unix_ms();
  auto monitors = app.available_monitors();
  if (!monitors) return;
  for (std::size_t n = 0; n < monitors->size(); ++n) {
    const auto size = island_size(n, mode);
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
                       .visible_on_all_workspaces(true)
                       .initialization_script(island_script(n))
                       .build();
      if (!built) {
        std::fprintf(stderr, "could not open the island on monitor %zu: %s\n", n, built.error().c_str());
        continue;
      }
      window = *built;
    }
    place_island(*window, n, app, size);
    (void)window->show();
  }
}

void close_islands(const webshell::App& app) {
  PREVIEWING = false;
  for (const auto& w : app.windows())
    if (w.label().starts_with("island-")) (void)w.close();
}

}  // namespace lumarel_lib::shell
