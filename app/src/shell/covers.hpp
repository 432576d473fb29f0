#pragma once
// Cover windows: one per display over its whole area while a covered lock holds the keyboard.

#include "webshell/app.hpp"

namespace lumarel_lib::shell {

// One "overlay-N" window per monitor; only the first takes the focus.
void open_covers(const webshell::App& app);
void close_covers(const webshell::App& app);

}  // namespace lumarel_lib::shell
