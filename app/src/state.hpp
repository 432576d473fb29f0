#pragma once
// The application's one shared state: a mutex around the record that lock sessions, commands,
// the system watcher and automatic detection all work on. The record is reached only through the
// guard that holds the mutex.
//
// Rule for holding the mutex: short, non-blocking work only. No keylock call, no dropping of a
// keylock::Lock or keylock::Monitor (that joins a worker whose callbacks take this mutex), and no
// window work while it is held. Emitting the lock state and updating the tray are the exception.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keylock/lib.hpp"
#include "platform/clock.hpp"
#include "webshell/app.hpp"
#include "webshell/types.hpp"

namespace lumarel_lib {

enum class Phase : std::uint8_t { Idle = 0, Arming = 1, Locked = 2 };
std::string_view to_text(Phase phase);

// Lock preferences pushed by the panel page; memory only.
struct Prefs {
  std::optional<std::uint64_t> duration_secs;
  std::vector<std::string> device_ids;
  bool cover_screen = false;
};

struct Inner {
  Inner() = default;
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner();

  Phase phase = Phase::Idle;
  // Raised by one when a session starts and when one ends; delayed work compares it.
  std::uint64_t generation = 0;
  std::vector<std::string> device_ids;
  bool cover_screen = false;
  std::optional<platform::Instant> arm_until;  // only while arming
  std::optional<platform::Instant> locked_at;  // only while locked
  std::optional<platform::Nanos> total;        // absent: until unlocked
  std::uint64_t keys_ignored = 0;
  std::optional<keylock::Lock> lock;  // only while locked
  std::optional<std::string> error;
  Prefs prefs;
  bool auto_detect = false;
  std::optional<keylock::Monitor> monitor;
  std::optional<std::string> detect_error;
  std::optional<platform::Instant> auto_quiet_until;
  Phase tray_phase = Phase::Idle;
  // Set by the exit event: no session and no watch starts any more.
  bool ending = false;
  // An update installed while a session ran: the program restarts once the session has ended.
  bool restart_waiting = false;
  // The restart for an update is decided: no session starts any more.
  bool restarting = false;
  // The session's next tick; cancelled when the session ends.
  webshell::Timer ticker;
  // The closing of the islands a session shows once it has been unlocked.
  webshell::Timer unlocked_islands;
};

class AppState {
 public:
  // Holds the mutex for as long as it lives (or until unlock()); the only way to the record.
  class Guard {
   public:
    Inner* operator->() const { return &inner(); }
    Inner& operator*() const { return inner(); }
    // Lets the mutex go early; the record is out of reach from here on.
    void unlock() { lock_.unlock(); }

   private:
    friend class AppState;
    Guard(std::mutex& mutex, Inner& inner) : lock_(mutex), inner_(&inner) {}
    Inner& inner() const {
      if (!lock_.owns_lock()) std::abort();  // a guard that let go reaches nothing
      return *inner_;
    }
    std::unique_lock<std::mutex> lock_;
    Inner* inner_;
  };

  [[nodiscard]] Guard lock() { return Guard(mutex_, inner_); }
  bool is_idle();

 private:
  std::mutex mutex_;
  Inner inner_;
};

// The lock state as the pages see it (event "lock-state", commands get_state and start_lock).
struct StatePayload {
  Phase phase = Phase::Idle;
  std::optional<std::uint64_t> arming_ms_left;
  std::optional<std::uint64_t> remaining_ms;
  std::optional<std::uint64_t> total_ms;
  std::uint64_t keys_ignored = 0;
  std::optional<std::string> error;
  bool operator==(const StatePayload&) const = default;
};
webshell::Json to_json(const StatePayload& payload);

// Whole milliseconds, rounded down; negative durations count as 0.
std::uint64_t whole_ms(platform::Nanos d);

}  // namespace lumarel_lib
