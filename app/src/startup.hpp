#pragma once
// Start-up: the shell configured with the application's state, setup step and commands, the
// context built on a thread of its own, and the event loop.

#include <filesystem>
#include <memory>
#include <optional>

#include "webshell/app.hpp"
#include "webshell/backend.hpp"

namespace lumarel_lib {

// Facts about this start that the pages may ask for (command launch_info).
struct LaunchInfo {
  bool first_run = false;
  bool at_login = false;
};
webshell::Json to_json(const LaunchInfo& info);

struct StartOptions {
  bool at_login = false;
  // The system watcher runs for the life of the process; tests of other things leave it out.
  bool background_threads = true;
};

// The setup step, run at the shell's ready event.
webshell::Result<void> setup(const webshell::App& app, StartOptions options);
// The builder with the state, setup step and command handler registered.
webshell::Builder configure(std::shared_ptr<webshell::Backend> backend, StartOptions options);
// The run-event handler.
void on_run_event(const webshell::App& app, const webshell::RunEvent& event);

// Configures the shell and runs its event loop until the application exits; returns the exit
// status once every thread the application started has been joined.
int run_app();

}  // namespace lumarel_lib
