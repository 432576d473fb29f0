#include "startup.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "background.hpp"
#include "commands.hpp"
#include "detect.hpp"
#include "session.hpp"
#include "shell/effects.hpp"
#include "shell/island_prefs.hpp"
#include "shell/islands.hpp"
#include "shell/panel.hpp"
#include "shell/session_link.hpp"
#include "shell/tour.hpp"
#include "shell/tray.hpp"
#include "state.hpp"
#include "system.hpp"
#include "updates.hpp"

namespace lumarel_lib {

webshell::Json to_json(const LaunchInfo& info) {
  return {{"firstRun", info.first_run}, {"atLogin", info.at_login}};
}

webshell::Result<void> setup(const webshell::App& app, StartOptions options) {
  const bool at_login = options.at_login;
  app.set_activation_policy(webshell::ActivationPolicy::Accessory);
  shell::islands_seen(app)->has_notch = shell::main_screen_has_notch(app);
  shell::load_island_prefs(app);
  const bool detect = load_detect(app);
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    guard->auto_detect = detect;
  }
  const LaunchInfo info{!welcomed(app), at_login};
  // The hidden panel comes first at every start: the tray opens it from the start, and a tour
  // takes its colour from it.
  if (auto made = shell::create_main_window(app); !made) return made;
  const bool tour = info.first_run && !at_login;
  if (auto made = shell::create_tray(app, lock_from_tray); !made) return made;
  app.manage(std::make_shared<LaunchInfo>(info));
  if (!info.first_run && !at_login) shell::show_panel_on_load(app, true);
  if (tour) {
    if (auto made = shell::show_welcome(app); !made) return made;
  }
  if (options.background_threads) {
    spawn_system_watcher(app);
    updates::spawn_checker(app);
  }
  return {};
}

webshell::Builder configure(std::shared_ptr<webshell::Backend> backend, StartOptions options) {
  webshell::Builder builder(std::move(backend));
  builder.plugin(updates::launch_at_login_plugin())
      .manage(std::make_shared<AppState>())
      .manage(std::make_shared<shell::SessionLink>(
          shell::SessionLink{[](const webshell::App& app) { return app.state<AppState>()->is_idle(); }}))
      .setup([options](const webshell::App& app) { return setup(app, options); })
      .invoke_handler(handle_command);
  return builder;
}

void on_run_event(const webshell::App& app, const webshell::RunEvent& event) {
  if (event.kind == webshell::RunEvent::Kind::Reopen) shell::reopen(app);
  if (event.kind == webshell::RunEvent::Kind::Exit) {
    // The keyboard first: a lock or a watch holds the application and would outlive it.
    end_session_at_exit(app);
    stop_watch_at_exit(app);
    // A change made just before quitting is still waiting for its delayed save.
    shell::flush_island_prefs(app);
    // Cuts the transfers and password prompts under way, then joins the threads.
    background(app)->stop();
  }
}

}  // namespace lumarel_lib
