/*
 * Keeps the process-wide service manager in a function-local static slot whose default comes from
 * the backend's service manager; install swaps in a replacement and returns the one it displaced.
 */
#include "platform/service.hpp"

#include "platform/backends.hpp"
#include "platform/slot.hpp"

namespace platform::service {

namespace {

Slot<Manager>& slot() {
  static auto& value = leaked_slot<Manager>([] { return backends::service_manager(); });
  return value;
}

}  // namespace

std::shared_ptr<Manager> current() { return slot().get(); }

std::shared_ptr<Manager> install(std::shared_ptr<Manager> manager) {
  return slot().exchange(std::move(manager));
}

}  // namespace platform::service
