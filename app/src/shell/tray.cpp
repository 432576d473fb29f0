/*
 * Builds the tray icon "main" and routes its menu and click events. on_menu matches item ids: the
 * four lock items call the TrayLock given to create_tray with 60, 120 or 300 seconds or none, and
 * the rest open the panel, open the tour or quit. A left-button release on the icon toggles the
 * panel. It passes the icon rectangle converted to physical pixels with the "main" window's scale
 * factor, or with 1.0 when that window or its factor is unavailable.
 */
#include "shell/tray.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "shell/panel.hpp"
#include "shell/tour.hpp"
#include "shell/tray_images.hpp"

namespace lumarel_lib::shell {

namespace {

using webshell::MenuItem;

webshell::Menu tray_menu() {
  return webshell::Menu{{
      MenuItem::item("lock-60", "Lock for 1 minute"),
      MenuItem::item("lock-120", "Lock for 2 minutes"),
      MenuItem::item("lock-300", "Lock for 5 minutes"),
      MenuItem::item("lock-forever", "Lock until I unlock"),
      MenuItem::separator_item(),
      MenuItem::item("open", "Open Lumarel\u2026"),
      MenuItem::item("welcome", "Welcome tour\u2026"),
      MenuItem::item("quit", "Quit Lumarel"),
  }};
}

// Ids with no branch here do nothing, and an error from show_welcome is dropped.
void on_menu(const webshell::App& app, const webshell::MenuEvent& event, const TrayLock& lock_from_tray) {
  const std::string& id = event.id;
  if (id == "open") {
    show_panel(app);
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "lock-60") {
    lock_from_tray(app, 60);
  } else if (id == "lock-120") {
    lock_from_tray(app, 120);
  } else if (id == "lock-300") {
    lock_from_tray(app, 300);
  } else if (id == "lock-forever") {
    lock_from_tray(app, std::nullopt);
  } else if (id == "welcome") {
    (void)show_welcome(app);
  }
}

// Only the button-up of a left click passes, so one click toggles the panel once.
void on_icon(const webshell::TrayIcon& tray, const webshell::TrayIconEvent& event) {
  if (event.kind != webshell::TrayIconEvent::Kind::Click || event.button != webshell::MouseButton::Left ||
      event.state != webshell::ButtonState::Up)
    return;
  const auto app = tray.app();
  // The event rectangle may hold logical parts, which need a factor; the panel window supplies it.
  double scale = 1.0;
  if (auto panel = app.get_window("main")) {
    if (auto s = panel->scale_factor()) scale = *s;
  }
  toggle_panel(app, physical_rect(event.rect, scale));
}

template <class T>
constexpr bool kLogical =
    std::is_same_v<T, webshell::LogicalPosition> || std::is_same_v<T, webshell::LogicalSize>;

// The two numbers of a position or a size in device pixels, unrounded: logical ones are scaled.
template <class Part>
std::array<double, 2> device_pixels(const Part& part, double scale) {
  return std::visit(
      [scale](const auto& p) {
        const auto [a, b] = p;
        // For example, a logical position (100, 20) at scale 2 gives (200, 40). Any other
        // alternative keeps its numbers, unscaled and unrounded.
        const double factor = kLogical<std::decay_t<decltype(p)>> ? scale : 1.0;
        return std::array<double, 2>{a * factor, b * factor};
      },
      part);
}

}  // namespace

std::array<double, 4> physical_rect(const webshell::Rect& rect, double scale) {
  const auto [x, y] = device_pixels(rect.position, scale);
  const auto [w, h] = device_pixels(rect.size, scale);
  return {x, y, w, h};
}

webshell::Result<void> create_tray(const webshell::App& app, TrayLock lock) {
  auto built =
      webshell::TrayIconBuilder("main")
          .icon(tray_image(false))
          .icon_as_template(true)
          .tooltip("Lumarel: keyboard unlocked")
          .menu(tray_menu())
          .show_menu_on_left_click(false)
          .on_menu_event([lock = std::move(lock)](const webshell::App& app, const webshell::MenuEvent& e) {
            on_menu(app, e, lock);
          })
          .on_tray_icon_event(on_icon)
          .build(app);
  if (!built) return platform::unexpected(built.error());
  return {};
}

}  // namespace lumarel_lib::shell
