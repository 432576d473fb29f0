#pragma once
// The application's side of locking, watching and permission reading: the keyboard helper daemon
// does the work when it is ready, else the application's own event taps do. The active tap on
// "keylock-tap" swallows every key event and reports labelled key presses and the escape chord;
// the listen-only tap on "keylock-monitor" feeds key edges to the cleaning detector.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keylock/detect.hpp"
#include "keylock/helper/client.hpp"
#include "keylock/lib.hpp"
#include "platform/events.hpp"

namespace keylock::macos {

// Key down, key up and flags changed for the active tap; key down and key up for the listener.
inline constexpr platform::EventMask kTapMask = 0x1C00;
inline constexpr platform::EventMask kMonitorMask = 0xC00;
// Control+Option+U, whatever else is held.
inline constexpr std::int64_t kEscapeKeyCode = 32;
inline constexpr std::uint64_t kEscapeFlags =
    platform::event_flags::kControl | platform::event_flags::kAlternate;

// The active tap's context, owned by its worker.
struct TapState {
  SharedEventCallback callback;
  std::atomic<platform::EventTap*> port{nullptr};
  std::atomic<std::uint64_t> swallowed{0};
  // The lock's stop flag: once set, events pass and the owner is not called any more.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The listen-only tap's context, owned by its worker.
struct MonitorState {
  SharedCleaningCallback callback;
  std::mutex detector_mutex;
  detect::Detector detector;
  std::atomic<platform::EventTap*> port{nullptr};
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The label of a virtual key code, by the key's position on a US keyboard.
std::string_view key_label(std::int64_t key_code);

std::optional<platform::TapEvent> tap_callback(const platform::TapEvent& event, TapState& state);
std::optional<platform::TapEvent> monitor_callback(const platform::TapEvent& event, MonitorState& state);

Result<Lock> engage(const std::vector<std::string>& ids, SharedEventCallback callback);
Result<Monitor> monitor(SharedCleaningCallback callback);

struct SystemState {
  std::vector<Keyboard> keyboards;
  Permissions permissions;
};
SystemState snapshot(bool check_user_side);
HelperState helper_state(const mac_helper::HelperStatus& status);

// The name of the process holding secure keyboard entry; nothing when nobody holds it or the
// lookup cannot run, "another app" when it runs but names nobody. The probe is thorough only
// while platform::secure_input_shown() says the answer is on screen.
std::optional<std::string> secure_input_holder();
// The digits after "kCGSSessionSecureInputPID"= in ioreg's output, if any.
std::optional<std::string> secure_input_pid(std::string_view ioreg_output);
// The executable's file name from ps's "comm=" output, or "another app".
std::string holder_name(std::string_view ps_output);

void request_permissions();

}  // namespace keylock::macos
