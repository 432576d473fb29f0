#pragma once
// The page commands: argument reading, dispatch by exact name, and the bodies that live here.

#include "webshell/app.hpp"

namespace lumarel_lib {

// The shell's command handler; false for a name that is not one of the application's commands.
bool handle_command(const webshell::App& app, webshell::Invoke& call);

}  // namespace lumarel_lib
