#pragma once
// Delayed and main-thread work for the application's own objects.

#include <functional>
#include <memory>

#include "webshell/app.hpp"

namespace lumarel_lib {

// The object of type T that the application owns, made on first use (the first one made wins).
template <class T>
std::shared_ptr<T> owned(const webshell::App& app) {
  if (auto found = app.try_state<T>()) return found;
  (void)app.manage(std::make_shared<T>());
  return app.state<T>();
}

// Runs task on the main thread once delay has passed, unless the returned handle is cancelled
// or dropped first. The task holds the application only weakly, so that a handle kept in the
// application's own state makes no cycle.
inline webshell::Timer later(const webshell::App& app, std::chrono::nanoseconds delay,
                             std::function<void(const webshell::App&)> task) {
  return app.run_after(delay, [weak = std::weak_ptr(app.core()), task = std::move(task)] {
    if (auto core = weak.lock()) task(webshell::App(core));
  });
}

// Runs f on the main thread: at once there, posted in order from elsewhere.
inline void on_main(const webshell::App& app, std::function<void()> f) {
  if (app.on_main_thread()) {
    f();
    return;
  }
  (void)app.run_on_main_thread(std::move(f));
}

}  // namespace lumarel_lib
