/*
 * Keeps the cleaning-detection watch in step with a switch saved as a small file in the app data
 * directory. set_auto_detect saves the switch, runs the optional save hook, updates the shared
 * AppState and then calls sync_detector, which starts, keeps or drops the watch. AppState's lock
 * guards the switch, the monitor, the last start error and the ending flag. Every monitor taken
 * out of that state is destroyed only after the lock is released.
 */
#include "detect.hpp"

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "later.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "session.hpp"
#include "state.hpp"

namespace lumarel_lib {

namespace {

// Saving the switch and setting it happen under this lock, so that the file and the running
// switch end in the same state, that of the later call. One per application.
struct DetectSwitch {
  // Serialises whole set_auto_detect calls. It is kept apart from hook_mutex, so a slow hook never
  // blocks replacing the hook.
  std::mutex in_order;
  std::mutex hook_mutex;
  std::function<void(bool)> save_hook;  // under hook_mutex
};

// Runs on the watch's own thread: the lock starts on the shell's thread pool, so the watch is
// never held up.
keylock::CleaningCallback detection_callback(const webshell::App& app) {
  return [app] { app.async_runtime().spawn([app] { auto_lock(app); }); };
}

}  // namespace

webshell::Json to_json(const DetectInfo& i) {
  return {{"enabled", i.enabled},
          {"supported", i.supported},
          {"running", i.running},
          {"needsPermission", i.needs_permission}};
}

std::optional<std::filesystem::path> detect_flag(const webshell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "detect-cleaning";
}

bool load_detect(const webshell::App& app) {
  auto path = detect_flag(app);
  if (!path) return false;
  // Anything longer than a little white space around "on" reads as off anyway.
  auto text = platform::files::read_small_file(*path, 4096);
  // A missing directory, an unreadable file, invalid UTF-8 or any text other than "on" after
  // trimming all read as off.
  return text && platform::text::is_utf8(*text) && platform::text::trim_unicode(*text) == "on";
}

void save_detect(const webshell::App& app, bool on) {
  auto path = detect_flag(app);
  if (!path) return;
  // A failed save is only logged, and the running switch still changes.
  if (auto saved = platform::files::replace_file(*path, on ? "on" : "off"); !saved)
    std::fprintf(stderr, "lumarel: the cleaning detection switch was not saved: %s\n", saved.error().c_str());
}

void sync_detector(const webshell::App& app, bool force) {
  const auto state = app.state<AppState>();
  {
    std::optional<keylock::Monitor> dropped;
    auto guard = state->lock();
    auto& in = *guard;
    // Once exit has begun, nothing is started or changed.
    if (in.ending) return;
    if (!in.auto_detect) {
      dropped = std::move(in.monitor);
      in.monitor.reset();
      in.detect_error.reset();
      guard.unlock();
      return;  // dropped after the mutex
    }
    // A live watch is kept unless forced, and even when forced, a watch already in the helper's
    // form stays.
    if (in.monitor && in.monitor->alive() && (!force || in.monitor->is_helper_form())) return;
  }
  // Started without the lock held, so the state may change in the meantime, and it is checked
  // again below.
  auto started = keylock::monitor(detection_callback(app));
  std::optional<keylock::Monitor> dropped;
  std::optional<keylock::Monitor> unused;
  auto guard = state->lock();
  auto& in = *guard;
  if (!in.auto_detect || in.ending) {
    // If the switch was turned off or exit began meanwhile, the new watch is discarded and
    // destroyed after the unlock.
    if (started) unused.emplace(std::move(*started));
  } else if (!started) {
    // A failed start keeps a watch that is still alive and drops only a dead one. The error is
    // recorded for detect_info.
    in.detect_error = started.error().display();
    if (in.monitor && !in.monitor->alive()) {
      dropped = std::move(in.monitor);
      in.monitor.reset();
    }
  } else {
    in.detect_error.reset();
    // Any old watch is replaced and destroyed after the unlock.
    dropped = std::move(in.monitor);
    in.monitor.emplace(std::move(*started));
  }
  guard.unlock();
}

void stop_watch_at_exit(const webshell::App& app) {
  std::optional<keylock::Monitor> dropped;
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    guard->ending = true;
    dropped = std::move(guard->monitor);
    guard->monitor.reset();
  }
  dropped.reset();  // its thread is joined
}

DetectInfo detect_info(const webshell::App& app) {
  const auto state = app.state<AppState>();
  auto guard = state->lock();
  const auto& in = *guard;
  DetectInfo info;
  info.enabled = in.auto_detect;
  info.running = in.monitor && in.monitor->alive();
  // Example: enabled, no live watch and a recorded start error give needs_permission true. The
  // supported field is left at its default.
  info.needs_permission = info.enabled && !info.running && in.detect_error.has_value();
  return info;
}

void set_detect_save_hook(const webshell::App& app, std::function<void(bool)> hook) {
  const auto sw = owned<DetectSwitch>(app);
  std::lock_guard g(sw->hook_mutex);
  sw->save_hook = std::move(hook);
}

DetectInfo set_auto_detect(const webshell::App& app, bool enabled) {
  {
    const auto sw = owned<DetectSwitch>(app);
    std::lock_guard<std::mutex> in_order(sw->in_order);
    save_detect(app, enabled);
    std::function<void(bool)> hook;
    {
      std::lock_guard g(sw->hook_mutex);
      // Copied out so the hook runs without hook_mutex held.
      hook = sw->save_hook;
    }
    if (hook) hook(enabled);
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    guard->auto_detect = enabled;
  }
  sync_detector(app, false);
  auto info = detect_info(app);
  // When switching on leaves no running watch, access is requested once and the sync is retried.
  // The result of the request is ignored, and the status is read again.
  if (enabled && !info.running) {
    (void)keylock::request_listen_access();
    sync_detector(app, false);
    info = detect_info(app);
  }
  (void)app.emit("auto-detect", to_json(info));
  return info;
}

}  // namespace lumarel_lib
