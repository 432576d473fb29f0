#pragma once
// The keyboard lock library's public face: the values that cross threads and the helper socket,
// the lock and monitor handles, and the operations the application calls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/worker.hpp"

namespace keylock {

enum class KeyboardKind : std::uint8_t { BuiltIn = 0, Usb = 1, Bluetooth = 2, Other = 3, All = 4 };
std::string_view to_text(KeyboardKind kind);
std::optional<KeyboardKind> keyboard_kind_from_text(std::string_view text);

struct Keyboard {
  std::string id;
  std::string name;
  KeyboardKind kind = KeyboardKind::Other;

  // The pseudo keyboard that stands for every keyboard.
  static Keyboard all();
  bool operator==(const Keyboard&) const = default;
};

struct Event {
  enum class Kind : std::uint8_t { Key, Escape };
  Kind kind = Kind::Escape;
  std::string label;  // Key only

  static Event key(std::string label) { return {Kind::Key, std::move(label)}; }
  static Event escape() { return {Kind::Escape, {}}; }
  bool operator==(const Event&) const = default;
};

enum class Access : std::uint8_t { Granted = 0, Denied = 1, NotNeeded = 2 };
std::string_view to_text(Access access);

enum class HelperState : std::uint8_t {
  NotNeeded = 0,
  Missing = 1,
  NeedsApproval = 2,
  Outdated = 3,
  Ready = 4
};
std::string_view to_text(HelperState state);

struct Permissions {
  Access accessibility = Access::Denied;
  Access input_monitoring = Access::Denied;
  Access input_devices = Access::NotNeeded;
  HelperState helper = HelperState::Missing;

  // Whether a lock can work with these permissions; decided on the helper first.
  bool all_granted() const;
  bool operator==(const Permissions&) const = default;
};

struct Snapshot {
  std::vector<Keyboard> keyboards;
  std::optional<std::string> secure_input_holder;
  Permissions permissions;
};

class Error {
 public:
  enum class Kind : std::uint8_t { PermissionDenied = 0, NoKeyboards = 1, Unsupported = 2, Failed = 3 };

  static Error permission_denied(std::string message) { return {Kind::PermissionDenied, std::move(message)}; }
  static Error no_keyboards() { return {Kind::NoKeyboards, {}}; }
  static Error unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
  static Error failed(std::string message) { return {Kind::Failed, std::move(message)}; }

  Kind kind() const { return kind_; }
  // Empty for NoKeyboards.
  const std::string& message() const { return message_; }
  // The text shown to the user.
  std::string display() const;
  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = platform::Expected<T, Error>;

// Callbacks are shared so that worker threads can keep a share of them; they are called from the
// library's threads, one call at a time per lock or monitor.
using EventCallback = std::function<void(const Event&)>;
using SharedEventCallback = std::shared_ptr<const EventCallback>;
using CleaningCallback = std::function<void()>;
using SharedCleaningCallback = std::shared_ptr<const CleaningCallback>;

// Calls an owner's callback; an exception it throws is written to standard error and goes no
// further, so that it never unwinds through a worker.
void call_owner(const SharedEventCallback& callback, const Event& event) noexcept;
void call_owner(const SharedCleaningCallback& callback) noexcept;

namespace mac_helper {
class HelperLock;
class HelperWatch;
}  // namespace mac_helper

// An active keyboard lock. Dropping it releases the keyboard.
class Lock {
 public:
  // The client side of a lock held by the keyboard helper daemon.
  static Lock helper_form(std::shared_ptr<mac_helper::HelperLock> helper);
  // The in-process event tap: its worker and stop flag.
  static Lock tap_form(platform::Worker worker);

  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  ~Lock() { release(); }

  // What dropping does; a second call does nothing.
  void release();
  bool is_helper_form() const { return helper_ != nullptr; }

 private:
  Lock() = default;
  std::shared_ptr<mac_helper::HelperLock> helper_;
  platform::Worker tap_;
};

// An active cleaning watch. Dropping it stops the watch.
class Monitor {
 public:
  // The client side of a watch in the daemon, with the alive flag its reader clears.
  static Monitor helper_form(std::shared_ptr<mac_helper::HelperWatch> helper,
                             std::shared_ptr<const std::atomic<bool>> alive);
  static Monitor tap_form(platform::Worker worker);

  Monitor(Monitor&&) noexcept = default;
  Monitor& operator=(Monitor&& other) noexcept;
  ~Monitor() { stop(); }

  // Reads atomics only; never blocks, so it may be called under a mutex.
  bool alive() const;
  bool is_helper_form() const { return helper_alive_ != nullptr; }
  void stop();

 private:
  Monitor() = default;
  std::shared_ptr<mac_helper::HelperWatch> helper_;
  std::shared_ptr<const std::atomic<bool>> helper_alive_;
  platform::Worker tap_;
};

// Operations. Each blocks for at most the bounded waits of the part that does the work.

// Runs a helper role when the first argument names one, and gives its exit code.
std::optional<std::int32_t> helper_main();
std::optional<std::int32_t> helper_main(const std::vector<std::string>& args);

Result<Lock> engage(const std::vector<std::string>& ids, EventCallback callback);
Result<Monitor> monitor(CleaningCallback callback);
Snapshot snapshot(bool check_user_side);
Result<void> install_helper();
Result<void> uninstall_helper();
void request_permissions();
bool request_listen_access();
void open_helper_settings();
void request_helper_access();

}  // namespace keylock
