#pragma once
// The panel window "main": made hidden at start-up, faded in and out, never closed.

#include <array>
#include <atomic>
#include <cstdint>

#include "shell/placement.hpp"
#include "webshell/app.hpp"

namespace lumarel_lib::shell {

// Every open and close moves it on; a delayed hide from an older close then does nothing.
inline std::atomic<std::uint64_t> PANEL_GEN{0};
// A close is under way: fading out, not hidden yet.
inline std::atomic<bool> PANEL_CLOSING{false};
// Set by start-up when the panel opens as soon as its page has loaded.
inline std::atomic<bool> SHOW_ON_LOAD{false};

webshell::Result<void> create_main_window(const webshell::App& app);
// Places, shows, focuses and fades in the panel, then announces it ("panel-open").
void open_panel(const webshell::App& app);
// Opens the panel anchored to the tray icon itself.
void show_panel(const webshell::App& app);
// Fades the panel out and hides it 150 ms later unless it was opened again meanwhile.
void hide_panel(const webshell::App& app);
// A click on the tray icon: hides an open panel, else opens it under the icon's rectangle.
void toggle_panel(const webshell::App& app, std::array<double, 4> rect);
// The application was activated again: the tour when it is open, else the panel.
void reopen(const webshell::App& app);

}  // namespace lumarel_lib::shell
