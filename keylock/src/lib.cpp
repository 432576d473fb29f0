// The library's entry points that the application calls; the work is done by the lock engine
// and the helper client.

#include "keylock/lib.hpp"

#include "keylock/helper/client.hpp"
#include "keylock/lock_engine.hpp"
#include "platform/events.hpp"

namespace keylock {

Result<Lock> engage(const std::vector<std::string>& ids, EventCallback callback) {
  return macos::engage(ids, std::make_shared<const EventCallback>(std::move(callback)));
}

Result<Monitor> monitor(CleaningCallback callback) {
  return macos::monitor(std::make_shared<const CleaningCallback>(std::move(callback)));
}

Snapshot snapshot(bool check_user_side) {
  auto state = macos::snapshot(check_user_side);
  Snapshot out;
  out.keyboards = std::move(state.keyboards);
  out.permissions = state.permissions;
  // Secure keyboard entry only stops the application's own tap; the daemon does not care.
  if (out.permissions.helper != HelperState::Ready) out.secure_input_holder = macos::secure_input_holder();
  return out;
}

void request_permissions() { macos::request_permissions(); }

bool request_listen_access() { return platform::event_system()->request_listen_event_access(); }

void open_helper_settings() { mac_helper::open_input_monitoring(); }

void request_helper_access() { mac_helper::request_access_from_app(); }

}  // namespace keylock
