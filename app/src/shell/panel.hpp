#pragma once
// The panel window "main": made hidden at start-up, faded in and out, never closed.

#include <array>

#include "shell/placement.hpp"
#include "webshell/app.hpp"

namespace lumarel_lib::shell {

webshell::Result<void> create_main_window(const webshell::App& app);
enum class Focus { Take, Leave };
// Places, shows, focuses and fades in the panel, then announces it ("panel-open"). With
// Focus::Leave a hidden panel shows without taking the keyboard focus, and takes none until it
// hides again.
void open_panel(const webshell::App& app, Focus focus = Focus::Take);
// Opens the panel anchored to the tray icon itself.
void show_panel(const webshell::App& app);
// The same without the keyboard focus, for a panel that tells why a lock did not start: the keys
// being wiped then go where they went, not into the panel's controls.
void show_panel_without_focus(const webshell::App& app);
// Fades the panel out and hides it 150 ms later unless it was opened again meanwhile. Opening
// and hiding run on the main thread (posted in order from elsewhere).
void hide_panel(const webshell::App& app);
// Whether a close is under way: fading out, not hidden yet.
bool panel_closing(const webshell::App& app);
// Start-up: the panel opens as soon as its page has loaded.
void show_panel_on_load(const webshell::App& app, bool show);
bool shows_panel_on_load(const webshell::App& app);
// A click on the tray icon: hides an open panel, else opens it under the icon's rectangle.
void toggle_panel(const webshell::App& app, std::array<double, 4> rect);
// The application was activated again: the tour when it is open, else the panel.
void reopen(const webshell::App& app);

}  // namespace lumarel_lib::shell
