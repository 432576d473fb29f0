#pragma once
// The panel window "main": made hidden at start-up, shown and hidden, never closed.

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "webshell/app.hpp"

namespace lumarel_lib::shell {

// Set by start-up when the panel opens as soon as its page has loaded.
inline std::atomic<bool> SHOW_ON_LOAD{false};

// The tray icon's rectangle (x, y, width, height in physical pixels) as last clicked.
struct TrayRect {
  std::mutex mutex;
  std::optional<std::array<double, 4>> rect;
};
inline TrayRect TRAY_RECT;

webshell::Result<void> create_main_window(const webshell::App& app);
// Shows, focuses and announces the panel ("panel-open").
void open_panel(const webshell::App& app);
// Opens the panel anchored to the tray icon itself.
void show_panel(const webshell::App& app);
void hide_panel(const webshell::App& app);
// A click on the tray icon: hides an open panel, else opens it under the icon's rectangle.
void toggle_panel(const webshell::App& app, std::array<double, 4> rect);
// The application was activated again: the tour when it is open, else the panel.
void reopen(const webshell::App& app);

}  // namespace lumarel_lib::shell
