/*
 * Reads the keyboards and permissions from keylock, shapes them into the report the pages receive
 * as "system-changed", and keeps it fresh from a background thread. publish_system marks the
 * shared SystemWatch as reported, emits only when the serialised report differs from the last one,
 * and posts every callback queued by report_published to the main thread. Before any report, the
 * first caller of report_published starts one quick read on the async runtime, and later callers
 * only queue. While no lock runs, the watcher takes quick reads at least 2 seconds apart and
 * thorough ones every 6 whole seconds or on request, and passes sync_detector whether the helper
 * is ready.
 */
#include "system.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "background.hpp"
#include "detect.hpp"
#include "later.hpp"
#include "platform/clock.hpp"
#include "platform/events.hpp"
#include "platform/worker.hpp"
#include "state.hpp"

namespace lumarel_lib {

std::shared_ptr<SystemWatch> system_watch(const webshell::App& app) { return owned<SystemWatch>(app); }

webshell::Json to_json(const PermissionsDto& p) {
  return {{"platform", p.platform},
          {"accessibility", p.accessibility},
          {"inputMonitoring", p.input_monitoring},
          {"inputDevices", p.input_devices},
          {"helper", p.helper},
          {"secureInputHolder", p.secure_input_holder ? webshell::Json(*p.secure_input_holder) : nullptr},
          {"allGranted", p.all_granted}};
}

webshell::Json to_json(const KeyboardDto& k) { return {{"id", k.id}, {"name", k.name}, {"kind", k.kind}}; }

webshell::Json to_json(const std::vector<KeyboardDto>& list) {
  auto out = webshell::Json::array();
  for (const auto& k : list) out.push_back(to_json(k));
  return out;
}

webshell::Json to_json(const SystemDto& s) {
  return {{"permissions", to_json(s.permissions)}, {"keyboards", to_json(s.keyboards)}};
}

SystemDto from_snapshot(keylock::Snapshot snap) {
  const auto& perms = snap.permissions;
  SystemDto sys;
  // A secure-input holder only matters while the helper cannot take the keyboards itself.
  sys.permissions.all_granted =
      perms.all_granted() && (perms.helper == keylock::HelperState::Ready || !snap.secure_input_holder);
  sys.permissions.accessibility = std::string(keylock::to_text(perms.accessibility));
  sys.permissions.input_monitoring = std::string(keylock::to_text(perms.input_monitoring));
  sys.permissions.input_devices = std::string(keylock::to_text(perms.input_devices));
  sys.permissions.helper = std::string(keylock::to_text(perms.helper));
  sys.permissions.secure_input_holder = std::move(snap.secure_input_holder);
  for (auto& k : snap.keyboards)
    sys.keyboards.push_back({std::move(k.id), std::move(k.name), std::string(keylock::to_text(k.kind))});
  return sys;
}

SystemDto read_system(bool thorough) { return from_snapshot(keylock::snapshot(thorough)); }

void publish_system(const webshell::App& app, const SystemDto& sys) {
  std::string bytes;
  try {
    bytes = to_json(sys).dump();
  } catch (const webshell::Json::exception&) {
    // A report that fails to serialise is keyed as the empty string and compared like any other.
    bytes.clear();
  }
  const auto watch = system_watch(app);
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard guard(watch->mutex);
    watch->reported = true;
    // Callbacks are taken out under the mutex but posted only after it is released.
    waiting.swap(watch->waiting);
    if (bytes != watch->last_report) {
      // Emitting while the mutex is held keeps two concurrent publishers from emitting in an order
      // that disagrees with last_report.
      watch->last_report = bytes;
      (void)app.emit("system-changed", to_json(sys));
    }
  }
  for (auto& then : waiting) (void)app.run_on_main_thread(std::move(then));
}

bool report_published(const webshell::App& app, std::function<void()> then) {
  const auto watch = system_watch(app);
  {
    std::lock_guard guard(watch->mutex);
    // True means a report already went out. The callback is then neither queued nor run here, and
    // the caller goes on itself.
    if (watch->reported) return true;
    watch->waiting.push_back(std::move(then));
    // exchange returns the old flag: when a read is already under way, the callback only waits for
    // it.
    if (std::exchange(watch->reading, true)) return false;
  }
  app.async_runtime().spawn([app] { publish_system(app, read_system(false)); });
  return false;
}

namespace {

using namespace std::chrono_literals;

std::int64_t whole_seconds(platform::Nanos d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whether the panel or the tour shows the report now, as the windows last published it: no hop
// to the main thread, so a read wakes no other thread.
bool report_on_screen(const webshell::App& app) {
  for (const char* label : {"welcome", "main"}) {
    if (auto w = app.get_window(label); w && w->shown()) return true;
  }
  return false;
}

void watch_system(const webshell::App& app) {
  const auto clock = platform::clock();
  const auto state = app.state<AppState>();
  sync_detector(app, false);
  // Back-dated so that the first pass after the first sleep is a thorough read.
  auto last_thorough = clock->now() - 6s;
  auto last_read = clock->now() - 2s;
  const auto owner = background(app);
  const auto watch = system_watch(app);
  // The loop ends when the background owner's sleep returns false.
  while (owner->sleep_for(250ms)) {
    {
      auto guard = state->lock();
      // Nothing is read while a session arms or locks.
      if (guard->phase != Phase::Idle) continue;
    }
    const bool thorough =
        watch->force_thorough.exchange(false) || whole_seconds(clock->now() - last_thorough) > 5;
    if (!thorough && whole_seconds(clock->now() - last_read) < 2) continue;
    // Only a report someone sees may be worth disturbing the focused application for.
    platform::set_secure_input_shown(report_on_screen(app));
    auto sys = read_system(thorough);
    last_read = clock->now();
    const auto before = detect_info(app);
    sync_detector(app, sys.permissions.helper == "ready");
    const auto after = detect_info(app);
    // The event fires only when running or needs_permission changed across the sync.
    if (before.running != after.running || before.needs_permission != after.needs_permission)
      (void)app.emit("auto-detect", to_json(after));
    if (thorough) last_thorough = clock->now();
    publish_system(app, sys);
  }
}

}  // namespace

void spawn_system_watcher(const webshell::App& app) {
  (void)background(app)->start("system-watcher", [app] { watch_system(app); });
}

}  // namespace lumarel_lib
