#pragma once
// Waits on real threads and peers (workers, sockets, X servers, web processes). The limit is
// generous: a test waits that long only when it is about to fail, so no result depends on how
// fast the machine is.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lumarel::testing {

inline constexpr std::chrono::milliseconds kPatience{20'000};

// Polls cond until it holds or limit has passed; one last look after the limit. The pause
// between looks grows from 1 ms to 50 ms: quick answers come quickly, slow peers are not flooded.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
  return true;
}

// What a callback was given, from whichever threads called it, in order.
template <class T>
class Recorder {
 public:
  void add(T v) {
    {
      std::lock_guard g(mutex_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // A callback that records what it is given.
  auto callback() {
    return [this](const T& v) { add(v); };
  }
  std::vector<T> items() const {
    std::lock_guard g(mutex_);
    return items_;
  }
  // Waits until pred holds for the items so far.
  bool wait_until(const std::function<bool(const std::vector<T>&)>& pred,
                  std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, limit, [&] { return pred(items_); });
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = kPatience) {
    return wait_until([n](const std::vector<T>& items) { return items.size() >= n; }, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace lumarel::testing
