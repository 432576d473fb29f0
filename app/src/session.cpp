#include "session.hpp"

#include <cstdio>
#include <cstdlib>

#include "background.hpp"
#include "later.hpp"
#include "lock_ready.hpp"
#include "shell/covers.hpp"
#include "shell/islands.hpp"
#include "shell/panel.hpp"
#include "shell/tray_images.hpp"
#include "system.hpp"

namespace lumarel_lib {

namespace {

using namespace std::chrono_literals;

platform::Instant now() { return platform::clock()->now(); }

void engage(const webshell::App& app, std::uint64_t generation);
// finish(), but only while the session of `generation` is the current one.
void finish_session(const webshell::App& app, std::optional<std::string> error,
                    std::optional<std::uint64_t> generation);

void schedule_tick(const webshell::App& app, Inner& in, std::uint64_t generation);

// Lets the keyboard go on a thread of the session's own: dropping a lock waits for the library's
// worker (and the helper's answer), which neither the main loop nor that worker may do. Once the
// application is ending it is let go here and now. `then` runs once the keyboard is back.
void release(const webshell::App& app, std::optional<keylock::Lock> lock, std::function<void()> then = {}) {
  if (!lock) {
    if (then) then();
    return;
  }
  auto held = std::make_shared<std::optional<keylock::Lock>>(std::move(lock));
  const auto let_go = [held, then] {
    held->reset();
    if (then) then();
  };
  if (!background(app)->start("lock-release", let_go)) let_go();
}

// One turn of the session's ticker, on the main thread: counts the arm delay down, ends a session
// whose time is up, and sends the state. Taking the keyboard may wait (for the system, for the
// helper), so it runs on a thread of the session's own, never here nor behind other work.
void tick(const webshell::App& app, std::uint64_t generation) {
  const auto state = app.state<AppState>();
  auto guard = state->lock();
  auto& in = *guard;
  if (in.generation != generation) return;
  const auto t = now();
  if (in.phase == Phase::Arming) {
    if (in.arm_until && t >= *in.arm_until) {
      // The next turn comes once the keyboard is taken (or not).
      guard.unlock();
      (void)background(app)->start("lock-engage", [app, generation] {
        engage(app, generation);
        const auto state = app.state<AppState>();
        auto guard = state->lock();
        if (guard->generation == generation) schedule_tick(app, *guard, generation);
      });
      return;
    }
  } else if (in.phase == Phase::Locked) {
    if (in.locked_at && in.total && t - *in.locked_at >= *in.total) {
      guard.unlock();
      finish_session(app, std::nullopt, generation);
      return;
    }
  } else {
    return;
  }
  emit_state(app, in);
  schedule_tick(app, in, generation);
}

// The mutex is held.
void schedule_tick(const webshell::App& app, Inner& in, std::uint64_t generation) {
  in.ticker = later(app, kTickerPeriod, [generation](const webshell::App& app) { tick(app, generation); });
}

// Events of a keyboard taken for an earlier session count for nothing.
keylock::EventCallback lock_callback(const webshell::App& app, std::uint64_t generation) {
  return [app, generation](const keylock::Event& event) {
    if (event.kind == keylock::Event::Kind::Escape) {
      // On the main loop, never behind other work; the lock it takes out is let go elsewhere, as
      // dropping it joins this worker.
      on_main(app, [app, generation] { finish_session(app, std::nullopt, generation); });
      return;
    }
    {
      const auto state = app.state<AppState>();
      auto guard = state->lock();
      if (guard->generation != generation) return;
      ++guard->keys_ignored;
    }
    (void)app.emit("key-swallowed", webshell::Json{{"label", event.label}});
  };
}

// Takes the keyboard for the session of `generation`. Taking it may last; a session that ended
// (or was followed by another) meanwhile gets neither the keyboard nor the failure.
void engage(const webshell::App& app, std::uint64_t generation) {
  const auto state = app.state<AppState>();
  std::vector<std::string> ids;
  {
    auto guard = state->lock();
    if (guard->generation != generation) return;
    guard->keys_ignored = 0;
    ids = guard->device_ids;
  }
  auto taken = keylock::engage(ids, lock_callback(app, generation));
  if (!taken) {
    finish_session(app, "Couldn't lock the keyboard: " + taken.error().display(), generation);
    return;
  }
  std::optional<keylock::Lock> late;  // released after the mutex, below
  bool cover = false;
  {
    auto guard = state->lock();
    auto& in = *guard;
    if (in.generation != generation || in.phase != Phase::Arming) {
      late.emplace(std::move(*taken));
    } else {
      in.lock.emplace(std::move(*taken));
      in.phase = Phase::Locked;
      in.arm_until.reset();
      in.locked_at = now();
      cover = in.cover_screen;
      emit_state(app, in);
    }
  }
  if (late) return;
  if (cover) {
    shell::close_islands(app);
    shell::open_covers(app);
  } else {
    shell::show_islands(app, shell::kLockedTall);
  }
}

}  // namespace

StatePayload snapshot(const Inner& in) {
  const auto t = now();
  StatePayload p;
  p.phase = in.phase;
  if (in.arm_until) p.arming_ms_left = whole_ms(*in.arm_until - t);
  if (in.locked_at && in.total) p.remaining_ms = whole_ms(*in.total - (t - *in.locked_at));
  if (in.total) p.total_ms = whole_ms(*in.total);
  p.keys_ignored = in.keys_ignored;
  p.error = in.error;
  return p;
}

void emit_state(const webshell::App& app, Inner& in) {
  (void)app.emit("lock-state", to_json(snapshot(in)));
  if (in.phase == in.tray_phase) return;
  in.tray_phase = in.phase;
  auto tray = app.tray_by_id("main");
  if (!tray) return;
  (void)tray->set_icon(shell::tray_image(in.phase != Phase::Idle));
  (void)tray->set_icon_as_template(true);
  const char* tooltip = in.phase == Phase::Idle     ? "Lumarel: keyboard unlocked"
                        : in.phase == Phase::Arming ? "Lumarel: locking…"
                                                    : "Lumarel: keyboard locked";
  (void)tray->set_tooltip(std::string(tooltip));
}

platform::Expected<StatePayload, std::string> begin_lock(const webshell::App& app,
                                                         std::optional<std::uint64_t> duration_secs,
                                                         std::uint64_t arm_delay_ms,
                                                         std::vector<std::string> device_ids,
                                                         bool cover_screen) {
  const auto state = app.state<AppState>();
  StatePayload payload;
  std::uint64_t generation = 0;
  {
    auto guard = state->lock();
    auto& in = *guard;
    if (in.ending) return platform::unexpected(std::string(kEnding));
    if (in.restarting) return platform::unexpected(std::string(kRestarting));
    if (in.phase != Phase::Idle) return platform::unexpected(std::string(kAlreadyRunning));
    ++in.generation;
    in.phase = Phase::Arming;
    in.error.reset();
    in.keys_ignored = 0;
    in.arm_until = now() + std::chrono::milliseconds(std::min(arm_delay_ms, kArmDelayCapMs));
    if (duration_secs) {
      in.total = std::chrono::seconds(std::min(*duration_secs, kDurationCapSecs));
    } else {
      in.total.reset();
    }
    in.device_ids = std::move(device_ids);
    in.cover_screen = cover_screen;
    payload = snapshot(in);
    emit_state(app, in);
    generation = in.generation;
    schedule_tick(app, in, generation);
  }
  shell::hide_panel(app);
  shell::show_islands(app, shell::kArming);
  return payload;
}

void finish(const webshell::App& app, std::optional<std::string> error) {
  finish_session(app, std::move(error), std::nullopt);
}

namespace {

// Closes the islands of the ended session `generation`, unless a later session has begun. The
// check and the closing are one step on the main thread, where a new session shows its islands,
// so a lock begun meanwhile keeps them.
void close_islands_of(const webshell::App& app, std::uint64_t generation) {
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    if (guard->generation != generation || guard->phase != Phase::Idle) return;
  }
  shell::close_islands(app);
}

void finish_session(const webshell::App& app, std::optional<std::string> error,
                    std::optional<std::uint64_t> only_generation) {
  const auto state = app.state<AppState>();
  const auto watch = system_watch(app);
  std::optional<keylock::Lock> taken;
  Phase was = Phase::Idle;
  std::uint64_t generation = 0;
  bool restart = false;
  {
    auto guard = state->lock();
    auto& in = *guard;
    if (only_generation && in.generation != *only_generation) return;
    was = in.phase;
    // Decided with the phase's change, so that no session begins before the restart.
    if (in.restart_waiting && !in.ending) {
      in.restart_waiting = false;
      in.restarting = true;
      restart = true;
    }
    ++in.generation;
    in.phase = Phase::Idle;
    in.arm_until.reset();
    in.locked_at.reset();
    in.auto_quiet_until = now() + kQuietAfterSession;
    if (error) {
      watch->force_thorough = true;
      in.error = *error;
    } else {
      in.error.reset();
    }
    taken = std::move(in.lock);
    in.lock.reset();
    in.ticker.cancel();
    emit_state(app, in);
    generation = in.generation;
  }
  std::function<void()> then;
  if (restart) then = [app] { (void)app.restart(); };
  release(app, std::move(taken), std::move(then));
  shell::close_covers(app);
  const auto close_now = [app, generation] { close_islands_of(app, generation); };
  if (error) {
    on_main(app, close_now);
    shell::show_panel_without_focus(app);
  } else if (was == Phase::Locked) {
    shell::show_islands(app, shell::kJustUnlocked);
    auto timer = later(app, kUnlockedIslandTime,
                       [generation](const webshell::App& app) { close_islands_of(app, generation); });
    auto guard = state->lock();
    guard->unlocked_islands = std::move(timer);
  } else {
    on_main(app, close_now);
  }
}

}  // namespace

void finish_soon(const webshell::App& app) {
  on_main(app, [app] { finish(app, std::nullopt); });
}

void end_session_at_exit(const webshell::App& app) {
  std::optional<keylock::Lock> taken;
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    auto& in = *guard;
    in.ending = true;
    ++in.generation;
    in.phase = Phase::Idle;
    in.arm_until.reset();
    in.locked_at.reset();
    taken = std::move(in.lock);
    in.lock.reset();
    in.ticker.cancel();
    in.unlocked_islands.cancel();
  }
  taken.reset();  // the library's worker lets the keyboard go and is joined
}

void restart_for_update(const webshell::App& app) {
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    auto& in = *guard;
    if (in.ending) return;
    if (in.phase != Phase::Idle) {
      in.restart_waiting = true;
      guard.unlock();
      std::fprintf(stderr, "update installed: Lumarel restarts once the keyboard lock has ended\n");
      return;
    }
    in.restarting = true;
  }
  // Refused once the exit has begun: the new version runs at the next start.
  (void)app.restart();
}

namespace {

// The refusal goes where a failed lock's error goes: into the lock state, with the panel open to
// show it. Nothing else changes. False while a session runs: begin_lock refuses that one.
bool refuse_tray_lock(const webshell::App& app, const std::string& error) {
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    if (guard->phase != Phase::Idle) return false;
    guard->error = error;
    emit_state(app, *guard);
  }
  std::fprintf(stderr, "tray lock: %s\n", error.c_str());
  shell::show_panel_without_focus(app);
  return true;
}

}  // namespace

void lock_from_tray(const webshell::App& app, std::optional<std::uint64_t> duration_secs) {
  // Whether to lock or to refuse is read from a report of the system. Just after start-up the
  // first may still be on its way: the pick waits for it, rather than count down to a lock that
  // cannot happen.
  const auto again = [weak = std::weak_ptr(app.core()), duration_secs] {
    if (auto core = weak.lock()) lock_from_tray(webshell::App(core), duration_secs);
  };
  if (!report_published(app, again)) return;
  std::vector<std::string> ids;
  bool cover = false;
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    ids = guard->prefs.device_ids;
    cover = guard->prefs.cover_screen;
  }
  // A session that cannot lock says so at once, as the panel's disabled Lock button does: no
  // countdown to a lock that would fail, no locked icon while the keys still go through.
  if (auto why = lock_refusal(app, ids); why && refuse_tray_lock(app, "Couldn't lock the keyboard: " + *why))
    return;
  auto started = begin_lock(app, duration_secs, kTrayArmDelayMs, std::move(ids), cover);
  if (!started) std::fprintf(stderr, "tray lock: %s\n", started.error().c_str());
}

void auto_lock(const webshell::App& app) {
  std::vector<std::string> ids;
  bool cover = false;
  std::optional<std::uint64_t> duration;
  {
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    auto& in = *guard;
    const auto t = now();
    if (!in.auto_detect || in.phase != Phase::Idle || (in.auto_quiet_until && t < *in.auto_quiet_until))
      return;
    in.auto_quiet_until = t + kQuietAfterAutoStart;
    ids = in.prefs.device_ids;
    cover = in.prefs.cover_screen;
    duration = in.prefs.duration_secs;
  }
  auto started = begin_lock(app, duration.value_or(kAutoDefaultSecs), kAutoArmDelayMs, std::move(ids), cover);
  if (!started) std::fprintf(stderr, "automatic lock: %s\n", started.error().c_str());
}

}  // namespace lumarel_lib
