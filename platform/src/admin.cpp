/*
 * Keeps the process-wide password prompt in one slot seeded through backends::admin_prompt();
 * install swaps in another and returns what the slot's exchange gives back.
 */
#include "platform/admin.hpp"

#include "platform/backends.hpp"
#include "platform/slot.hpp"

namespace platform::admin {

namespace {

Slot<Prompt>& slot() {
  static auto& value = leaked_slot<Prompt>([] { return backends::admin_prompt(); });
  return value;
}

}  // namespace

std::shared_ptr<Prompt> current() { return slot().get(); }

std::shared_ptr<Prompt> install(std::shared_ptr<Prompt> prompt) { return slot().exchange(std::move(prompt)); }

}  // namespace platform::admin
