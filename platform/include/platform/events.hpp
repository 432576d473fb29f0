#pragma once
// Keyboard event taps and the permissions around them: taps at the HID or the session level that
// see key events before applications do (an active tap may swallow them, a listen-only tap only
// looks), the Accessibility trust check, listen-event (Input Monitoring) access, and the query
// whether some program holds secure keyboard entry.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop.hpp"

namespace platform {

// Event types a tap sees, with the system's own numbers.
enum class EventType : std::uint32_t {
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  // Notices to a tap that the system switched it off; they reach its callback even so.
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
  // Notice to an active tap that the session is about to lock (its screen saver came on): the
  // tap has already let the keyboard go, so that the screen locker can take it.
  SessionLocking = 0xFFFFFFFD,
};

// A set of event types, one bit per type number below 64.
using EventMask = std::uint64_t;
constexpr EventMask event_mask_bit(EventType type) {
  return static_cast<std::uint32_t>(type) < 64 ? EventMask{1} << static_cast<std::uint32_t>(type) : 0;
}

// Modifier flags carried by an event.
namespace event_flags {
inline constexpr std::uint64_t kAlphaShift = 0x10000;  // Caps Lock
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kAlternate = 0x80000;  // Option
inline constexpr std::uint64_t kCommand = 0x100000;
}  // namespace event_flags

struct TapEvent {
  EventType type = EventType::KeyDown;
  std::int64_t key_code = 0;  // the virtual key code (the key's position)
  bool autorepeat = false;    // a key repeat while the key is held
  std::uint64_t flags = 0;    // event_flags

  bool operator==(const TapEvent&) const = default;
};

enum class TapLocation : std::uint8_t { Hid = 0, Session = 1 };
enum class TapPlacement : std::uint8_t { HeadInsert = 0, TailAppend = 1 };
enum class TapOptions : std::uint8_t { Default = 0, ListenOnly = 1 };

// A tap's callback: returns the event (changed or not) to let it go on, or nothing to swallow it.
// A listen-only tap cannot swallow; what its callback returns is ignored.
using TapCallback = std::function<std::optional<TapEvent>(const TapEvent& event)>;

// A created tap. Its events reach the callback only through its run-loop source, on the thread
// whose loop the source was added to, while that loop runs. Destroying it invalidates it.
class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void enable(bool on) = 0;
  virtual bool enabled() const = 0;
  // The source that delivers the tap's events. Nothing when it cannot be created.
  virtual std::shared_ptr<Source> create_run_loop_source() = 0;
  // The tap sees nothing more and its callback is never called again; a second call does nothing.
  virtual void invalidate() = 0;
};

enum class SecureProbe : std::uint8_t { Quiet, Thorough };

// Whether the report of secure keyboard entry is on screen (the application's panel or tour is
// showing), which lets background reads probe thoroughly. Process-wide; false at start.
void set_secure_input_shown(bool shown);
bool secure_input_shown();

class EventSystem {
 public:
  virtual ~EventSystem() = default;

  // A new tap, already enabled (its events wait for its run-loop source); nothing when the
  // system refuses it (permission missing, no such facility).
  virtual std::unique_ptr<EventTap> create_tap(TapLocation location, TapPlacement placement,
                                               TapOptions options, EventMask mask, TapCallback callback) = 0;

  // Whether this process is trusted for Accessibility (may post and swallow input).
  virtual bool process_trusted() = 0;
  // The same; with prompt the system asks the user to grant it when not trusted yet.
  virtual bool process_trusted_with_prompt(bool prompt) = 0;
  // Whether this process may listen to key events (Input Monitoring), without asking.
  virtual bool preflight_listen_event_access() = 0;
  // The same, letting the system ask the user.
  virtual bool request_listen_event_access() = 0;
  // Whether some program holds secure keyboard entry (a password field, a secure terminal, a
  // screen locker). A quiet probe asks only what the system tells without disturbing anyone; a
  // thorough one may also try to take the keyboard for a moment, which on X11 moves the focus
  // away from the focused application and back: only while the answer is on screen, or when a
  // lock is about to take the keyboard anyway.
  virtual bool secure_event_input_enabled(SecureProbe probe) = 0;
  // Who holds it, when this system can tell without a process registry; asked only while secure
  // entry is on. Nothing means: look it up in the registry.
  virtual std::optional<std::string> secure_input_holder() { return std::nullopt; }
  // Why taps of these options cannot be had now, in this system's own words for the user; asked
  // after create_tap gave nothing or a trust or listen check said no. Nothing: the asker's words.
  virtual std::optional<std::string> tap_refusal(TapOptions options) {
    (void)options;
    return std::nullopt;
  }
};

// The process-wide event system: the native one, unless a test installed another.
std::shared_ptr<EventSystem> event_system();
void set_event_system(std::shared_ptr<EventSystem> system);
// The native one, chosen for the session in platform/src/backends.cpp.
std::shared_ptr<EventSystem> make_native_event_system();

// Installs an event system for the life of a scope and puts the previous one back.
class ScopedEventSystem {
 public:
  explicit ScopedEventSystem(std::shared_ptr<EventSystem> system);
  ~ScopedEventSystem();
  ScopedEventSystem(const ScopedEventSystem&) = delete;
  ScopedEventSystem& operator=(const ScopedEventSystem&) = delete;

 private:
  std::shared_ptr<EventSystem> previous_;
};

}  // namespace platform
