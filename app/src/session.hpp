#pragma once
// Lock sessions: idle -> arming -> locked -> idle, with a ticker per session (a main-loop timer)
// that counts the arm delay down, has the keyboard taken and watches the session's length. The
// ways out (unlock, the escape chord, the time limit) run on the main loop; taking and letting go
// of the keyboard run on threads of the session's own; none waits behind the shell's pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.hpp"
#include "state.hpp"
#include "webshell/app.hpp"

namespace lumarel_lib {

inline constexpr std::uint64_t kArmDelayCapMs = 10'000;
inline constexpr std::uint64_t kDurationCapSecs = 600;
inline constexpr std::chrono::milliseconds kTickerPeriod{200};
inline constexpr std::chrono::seconds kQuietAfterSession{10};
inline constexpr std::chrono::seconds kQuietAfterAutoStart{15};
inline constexpr std::chrono::seconds kUnlockedIslandTime{2};
inline constexpr std::uint64_t kTrayArmDelayMs = 3000;
inline constexpr std::uint64_t kAutoArmDelayMs = 1500;
inline constexpr std::uint64_t kAutoDefaultSecs = 120;

inline constexpr const char* kAlreadyRunning = "A lock is already running";
inline constexpr const char* kEnding = "Lumarel is quitting";
inline constexpr const char* kRestarting = "Lumarel is restarting to finish an update";

// Starts a session; the payload of its first state, or "A lock is already running".
platform::Expected<StatePayload, std::string> begin_lock(const webshell::App& app,
                                                         std::optional<std::uint64_t> duration_secs,
                                                         std::uint64_t arm_delay_ms,
                                                         std::vector<std::string> device_ids,
                                                         bool cover_screen);
// Ends the session (also when none runs); an error is kept for the pages.
void finish(const webshell::App& app, std::optional<std::string> error);
// finish() without error, on the main loop (at once there); the keyboard is let go on a thread
// of the session's own, so the caller returns at once.
void finish_soon(const webshell::App& app);
// The exit event's first step: ends the session and lets the keyboard go before it returns; no
// session starts after it.
void end_session_at_exit(const webshell::App& app);

// Restarts the application for an installed update: at once when no session runs, else once the
// session has ended and the keyboard is back, whatever ends it. Decided under the state's guard,
// so no session begins between the decision and the restart, nor after it. Nothing restarts once
// the application is ending: the new version runs at the next start.
void restart_for_update(const webshell::App& app);

StatePayload snapshot(const Inner& inner);
// Sends "lock-state" and changes the tray's look on a phase change; the mutex is held.
void emit_state(const webshell::App& app, Inner& inner);

void lock_from_tray(const webshell::App& app, std::optional<std::uint64_t> duration_secs);
void auto_lock(const webshell::App& app);

}  // namespace lumarel_lib
