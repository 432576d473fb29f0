#pragma once
// One field of a simulated world written or read under the world's lock, for the setters and
// inspectors tests call from any thread.

#include <mutex>
#include <utility>

namespace platform::sim {

template <class T, class V>
void store(std::mutex& mutex, T& field, V&& value) {
  std::lock_guard g(mutex);
  field = std::forward<V>(value);
}

template <class T>
T load(std::mutex& mutex, const T& field) {
  std::lock_guard g(mutex);
  return field;
}

}  // namespace platform::sim
