/*
 * Thin wrappers over the shell's window and app calls; the window calls' results are dropped, and
 * the queries return the shell's answers as they are.
 */
#include "shell/effects.hpp"

namespace lumarel_lib::shell {

void fade_panel(const webshell::Window& window, double alpha, double seconds) {
  (void)window.fade(alpha, seconds);
}

void raise_above_menu_bar(const webshell::Window& window, bool above) {
  (void)window.float_above_menu_bar(above);
}

bool behind_notch(const webshell::App& app, std::array<double, 4> rect) { return app.behind_notch(rect); }

bool main_screen_has_notch(const webshell::App& app) { return app.main_screen_has_notch(); }

webshell::Rgba page_surface(const webshell::App& app) {
  constexpr webshell::Rgba kLight{247, 243, 237, 255}, kDark{21, 18, 15, 255};
  if (auto panel = app.get_window("main")) {
    // Dark only when the "main" window exists and its theme reads as Dark; a missing window or an
    // unreadable theme falls back to the light surface.
    if (auto theme = panel->theme(); theme && *theme == webshell::Theme::Dark) return kDark;
  }
  return kLight;
}

}  // namespace lumarel_lib::shell
