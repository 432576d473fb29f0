/*
 * Turns the library's enums into their text forms and back, decides whether the permissions are
 * enough, formats errors for display, and runs the owner's callbacks so that no exception leaves
 * them. Lock and Monitor each hold either a helper-side object or a tap worker: the factory
 * functions fill one of the two, and move assignment first releases or stops whatever the target
 * holds before it takes over the other's members. The text tables are indexed by the enum's value,
 * so their order has to follow the order of the enumerators.
 */
#include <cstdio>
#include <exception>

#include "keylock/lib.hpp"

namespace keylock {

namespace {

// Position is the enum value: to_text casts the value to an index, and keyboard_kind_from_text
// casts the index back, so "usb" at index 1 stands for the kind whose value is 1.
constexpr std::string_view kKindTexts[] = {"built-in", "usb", "bluetooth", "other", "all"};
constexpr std::string_view kAccessTexts[] = {"granted", "denied", "not-needed"};
constexpr std::string_view kHelperTexts[] = {"not-needed", "missing", "needs-approval", "outdated", "ready"};

}  // namespace

std::string_view to_text(KeyboardKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view to_text(Access access) { return kAccessTexts[static_cast<std::size_t>(access)]; }
std::string_view to_text(HelperState state) { return kHelperTexts[static_cast<std::size_t>(state)]; }

// The match is exact, so "USB" or " usb" gives nullopt, just as text that is not in the table
// does.
std::optional<KeyboardKind> keyboard_kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kKindTexts); ++i) {
    if (kKindTexts[i] == text) return static_cast<KeyboardKind>(i);
  }
  return std::nullopt;
}

Keyboard Keyboard::all() { return {"all", "All keyboards", KeyboardKind::All}; }

// A ready helper is enough on its own. Needs-approval and outdated fail whatever the other three
// say. For not-needed and missing, each of the three must be anything but Denied, so NotNeeded
// access counts as granted.
bool Permissions::all_granted() const {
  switch (helper) {
    case HelperState::Ready:
      return true;
    case HelperState::NeedsApproval:
    case HelperState::Outdated:
      return false;
    case HelperState::NotNeeded:
    case HelperState::Missing:
      break;
  }
  for (Access a : {accessibility, input_monitoring, input_devices}) {
    if (a == Access::Denied) return false;
  }
  return true;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::PermissionDenied:
      return "permission denied: " + message_;
    case Kind::NoKeyboards:
      return "no keyboards found to lock";
    case Kind::Unsupported:
      return "unsupported: " + message_;
    case Kind::Failed:
      break;
  }
  return message_;
}

namespace {

// Any exception from f is written to stderr and swallowed, so a throwing callback cannot leave the
// noexcept callers below, where it would end the program.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keylock: a callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "keylock: a callback failed\n");
  }
}

}  // namespace

// Nothing is called when the shared pointer is null or holds an empty function.
void call_owner(const SharedEventCallback& callback, const Event& event) noexcept {
  if (callback && *callback) guarded([&] { (*callback)(event); });
}

void call_owner(const SharedCleaningCallback& callback) noexcept {
  if (callback && *callback) guarded([&] { (*callback)(); });
}

Lock Lock::helper_form(std::shared_ptr<mac_helper::HelperLock> helper) {
  Lock lock;
  lock.helper_ = std::move(helper);
  return lock;
}

Lock Lock::tap_form(platform::Worker worker) {
  Lock lock;
  lock.tap_ = std::move(worker);
  return lock;
}

// The self-check keeps a lock from releasing itself. Releasing before the moves ends the lock this
// object held instead of dropping it unreleased.
Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    helper_ = std::move(other.helper_);
    tap_ = std::move(other.tap_);
  }
  return *this;
}

// Both members are cleared, so a lock of either form ends here, and calling this twice finds
// nothing left to end.
void Lock::release() {
  // The helper lock's own destructor sends unlock and joins its reader.
  helper_.reset();
  tap_.stop();
}

Monitor Monitor::helper_form(std::shared_ptr<mac_helper::HelperWatch> helper,
                             std::shared_ptr<const std::atomic<bool>> alive) {
  Monitor m;
  m.helper_ = std::move(helper);
  m.helper_alive_ = std::move(alive);
  return m;
}

Monitor Monitor::tap_form(platform::Worker worker) {
  Monitor m;
  m.tap_ = std::move(worker);
  return m;
}

Monitor& Monitor::operator=(Monitor&& other) noexcept {
  if (this != &other) {
    stop();
    helper_ = std::move(other.helper_);
    helper_alive_ = std::move(other.helper_alive_);
    tap_ = std::move(other.tap_);
  }
  return *this;
}

// A helper monitor answers from its flag. Only without one does the tap worker's state count.
bool Monitor::alive() const {
  // The helper watch's reader clears the flag when it ends, release included.
  if (helper_alive_) return helper_alive_->load();
  return tap_.alive();
}

void Monitor::stop() {
  helper_.reset();
  tap_.stop();
}

}  // namespace keylock
