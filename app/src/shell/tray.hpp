#pragma once
// The tray icon "main": its menu of quick locks, the panel, the tour and quitting; a left click
// toggles the panel under the icon.

#include <array>

#include "shell/session_link.hpp"
#include "webshell/app.hpp"

namespace lumarel_lib::shell {

// The menu's quick locks go to `lock`.
webshell::Result<void> create_tray(const webshell::App& app, TrayLock lock);

// The icon's rectangle in physical pixels; logical parts are multiplied by scale.
std::array<double, 4> physical_rect(const webshell::Rect& rect, double scale);

}  // namespace lumarel_lib::shell
