#pragma once
// What the shell needs from the lock sessions, handed to it by start-up, so that the shell reads
// no session state and calls no session code of its own.

#include <cstdint>
#include <functional>
#include <optional>

#include "webshell/app.hpp"

namespace lumarel_lib::shell {

struct SessionLink {
  // Whether no lock runs (neither arming nor locked).
  std::function<bool(const webshell::App&)> idle;
};

// True when no lock runs; an application that was given no link runs no sessions.
inline bool no_lock_runs(const webshell::App& app) {
  const auto link = app.try_state<SessionLink>();
  return !link || !link->idle || link->idle(app);
}

// Starts a lock from the tray's menu: for the given seconds, or until unlocked.
using TrayLock = std::function<void(const webshell::App&, std::optional<std::uint64_t> duration_secs)>;

}  // namespace lumarel_lib::shell
