#pragma once
// The native effects as the application uses them: the panel's fades, the islands' window level
// and the camera-housing queries. Window changes run on the main thread; the queries on the
// caller's.

#include <array>

#include "webshell/app.hpp"

namespace lumarel_lib::shell {

// Fades the window to alpha over seconds (at once for 0 or less); a failure is ignored.
void fade_panel(const webshell::Window& window, double alpha, double seconds);
// Keeps an island above the menu bar, or only above ordinary windows; a failure is ignored.
void raise_above_menu_bar(const webshell::Window& window, bool above);
// Whether the rectangle {x, y, width, height} (physical pixels) lies behind a camera housing.
bool behind_notch(const webshell::App& app, std::array<double, 4> rect);
// Whether the main display has a camera housing; no display here has one.
bool main_screen_has_notch(const webshell::App& app);
// The pages' own surface colour (the tour's and the covers' background), light or dark as the
// panel window reads the desktop: what their windows show before the page's first frame.
webshell::Rgba page_surface(const webshell::App& app);

}  // namespace lumarel_lib::shell
