#include "platform/events.hpp"

#include <atomic>
#include <mutex>

namespace platform {

namespace {

std::mutex g_events_mutex;
std::atomic<bool> g_secure_input_shown{false};
std::shared_ptr<EventSystem>& events_slot() {
  // Never destroyed: worker threads may still reach it while the process exits.
  static auto* slot = new std::shared_ptr<EventSystem>();
  return *slot;
}

}  // namespace

std::shared_ptr<EventSystem> event_system() {
  std::lock_guard g(g_events_mutex);
  auto& slot = events_slot();
  if (!slot) slot = make_native_event_system();
  return slot;
}

void set_event_system(std::shared_ptr<EventSystem> system) {
  std::lock_guard g(g_events_mutex);
  events_slot() = std::move(system);
}

void set_secure_input_shown(bool shown) { g_secure_input_shown = shown; }
bool secure_input_shown() { return g_secure_input_shown; }

ScopedEventSystem::ScopedEventSystem(std::shared_ptr<EventSystem> system) {
  std::lock_guard g(g_events_mutex);
  previous_ = events_slot();
  events_slot() = std::move(system);
}

ScopedEventSystem::~ScopedEventSystem() { set_event_system(std::move(previous_)); }

}  // namespace platform
