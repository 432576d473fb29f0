/*
 * Holds the process-wide event system in a slot first filled from backends::event_system(), which
 * ScopedEventSystem replaces for a scope and restores on exit, beside a lone atomic flag for
 * whether secure input is shown.
 */
#include "platform/events.hpp"

#include <atomic>
#include "platform/backends.hpp"
#include "platform/slot.hpp"

namespace platform {

namespace {

std::atomic<bool> g_secure_input_shown{false};
Slot<EventSystem>& events_slot() {
  static auto& slot = leaked_slot<EventSystem>([] { return make_native_event_system(); });
  return slot;
}

}  // namespace

std::shared_ptr<EventSystem> make_native_event_system() { return backends::event_system(); }

std::shared_ptr<EventSystem> event_system() { return events_slot().get(); }

void set_event_system(std::shared_ptr<EventSystem> system) { events_slot().exchange(std::move(system)); }

// Shared across threads with no lock; only the latest value is kept.
void set_secure_input_shown(bool shown) { g_secure_input_shown = shown; }
bool secure_input_shown() { return g_secure_input_shown; }

ScopedEventSystem::ScopedEventSystem(std::shared_ptr<EventSystem> system)
    : previous_(events_slot().exchange(std::move(system))) {}

ScopedEventSystem::~ScopedEventSystem() { events_slot().exchange(std::move(previous_)); }

}  // namespace platform
