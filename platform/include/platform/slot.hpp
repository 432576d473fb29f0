#pragma once
// The process-wide slot behind each replaceable facility (clock, paths, event system, HID):
// the default unless a test installed another, with a scoped override for tests.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

template <class T>
class Slot {
 public:
  // make_default runs on first use, and again after a reset to null.
  explicit Slot(std::function<std::shared_ptr<T>()> make_default) : make_default_(std::move(make_default)) {}

  std::shared_ptr<T> get() {
    std::lock_guard g(mutex_);
    if (!value_) value_ = make_default_();
    return value_;
  }

  // Installs value (null: the default again) and returns what was there.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard g(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  std::mutex mutex_;
  std::function<std::shared_ptr<T>()> make_default_;
  std::shared_ptr<T> value_;
};

// Never destroyed: threads may still reach a facility while the process exits.
template <class T, class F>
Slot<T>& leaked_slot(F make_default) {
  return *new Slot<T>(std::move(make_default));
}

// Installs a value for a scope and puts the previous one back.
template <class T>
class ScopedSlot {
 public:
  ScopedSlot(Slot<T>& slot, std::shared_ptr<T> value)
      : slot_(slot), previous_(slot.exchange(std::move(value))) {}
  ~ScopedSlot() { slot_.exchange(std::move(previous_)); }
  ScopedSlot(const ScopedSlot&) = delete;
  ScopedSlot& operator=(const ScopedSlot&) = delete;

 private:
  Slot<T>& slot_;
  std::shared_ptr<T> previous_;
};

}  // namespace platform
