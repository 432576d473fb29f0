/*
 * Gives the lock phases their text names, tears the shared record down in a set order, and turns a
 * StatePayload into the JSON the pages read, with every absent value written as null.
 */
#include "state.hpp"

namespace lumarel_lib {

std::string_view to_text(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return "idle";
    case Phase::Arming:
      return "arming";
    case Phase::Locked:
      return "locked";
  }
  // Reached only for a value outside the three enumerators, which then reads as idle.
  return "idle";
}

// Owned resources go in a fixed order: the session's ids, the lock, the texts, the watch.
Inner::~Inner() {
  device_ids.clear();
  lock.reset();
  error.reset();
  prefs = {};
  monitor.reset();
  detect_error.reset();
}

// The guard lives only for this expression, so the mutex is held just for the read.
bool AppState::is_idle() { return lock()->phase == Phase::Idle; }

std::uint64_t whole_ms(platform::Nanos d) {
  // Durations are truncated, so 1.9 ms gives 1.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

webshell::Json to_json(const StatePayload& p) {
  auto opt = [](const auto& v) -> webshell::Json {
    if (!v) return nullptr;
    return *v;
  };
  webshell::Json j;
  j["phase"] = std::string(to_text(p.phase));
  j["armingMsLeft"] = opt(p.arming_ms_left);
  j["remainingMs"] = opt(p.remaining_ms);
  j["totalMs"] = opt(p.total_ms);
  j["keysIgnored"] = p.keys_ignored;
  j["error"] = opt(p.error);
  return j;
}

}  // namespace lumarel_lib
