#pragma once
// The panel window "main": made hidden at start-up, shown and hidden, never closed.

#include <atomic>

#include "webshell/app.hpp"

namespace lumarel_lib::shell {

// Set by start-up when the panel opens as soon as its page has loaded.
inline std::atomic<bool> SHOW_ON_LOAD{false};

webshell::Result<void> create_main_window(const webshell::App& app);
void show_panel(const webshell::App& app);
void hide_panel(const webshell::App& app);
// The application was activated again: the tour when it is open, else the panel.
void reopen(const webshell::App& app);

}  // namespace lumarel_lib::shell
