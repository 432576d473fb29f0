#pragma once
// One thread that runs tasks at deadlines of the process clock (platform::clock()), earliest
// first, those due at the same instant in the order they were set. A deadline can be cancelled
// until its task starts. Tasks run one at a time with no lock of this class held, so a task may
// set and cancel deadlines itself; what a task captured is let go outside the lock as well.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/clock.hpp"
#include "platform/worker.hpp"

namespace keylock::mac_helper {

class Deadlines {
 public:
  // Identifies a deadline while it waits; 0 is no deadline.
  using Id = std::uint64_t;

  Deadlines() = default;
  ~Deadlines() { stop(); }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Starts the thread; throws std::system_error when it cannot be made.
  void start(std::string name) {
    std::lock_guard g(mutex_);
    thread_ = platform::spawn_named(std::move(name), [this] { run(); });
  }

  // Runs task on the thread once the clock reaches when (at once when it already has). After
  // stop() the task is dropped and 0 returned.
  Id at(platform::Instant when, std::function<void()> task) {
    std::unique_lock lk(mutex_);
    if (stopping_) {
      lk.unlock();
      return 0;  // task goes here, outside the lock
    }
    const Id id = next_++;
    queue_.emplace(Key{when, id}, std::move(task));
    when_.emplace(id, when);
    ++changes_;
    cv_.notify_all();
    return id;
  }

  // True when the task was still waiting and now never runs; false when it ran, runs now, was
  // cancelled before or id is 0.
  bool cancel(Id id) {
    std::function<void()> dropped;
    std::lock_guard g(mutex_);
    auto found = when_.find(id);
    if (found == when_.end()) return false;
    auto entry = queue_.find(Key{found->second, id});
    dropped = std::move(entry->second);
    queue_.erase(entry);
    when_.erase(found);
    ++changes_;
    cv_.notify_all();
    // The guard is released before dropped is destroyed (declared first, destroyed last).
    return true;
  }

  // Waits for a task that is running, drops those still waiting and joins the thread. Never
  // called from a task. Idempotent.
  void stop() {
    std::map<Key, std::function<void()>> dropped;
    std::thread thread;
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
      cv_.notify_all();
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    {
      std::lock_guard g(mutex_);
      dropped.swap(queue_);
      when_.clear();
    }
  }

  // How many deadlines wait.
  std::size_t waiting() {
    std::lock_guard g(mutex_);
    return queue_.size();
  }

 private:
  using Key = std::pair<platform::Instant, Id>;

  void run() {
    const auto clk = platform::clock();
    std::unique_lock lk(mutex_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        continue;
      }
      auto first = queue_.begin();
      if (clk->now() < first->first.first) {
        const std::uint64_t seen = changes_;
        clk->wait_until(lk, cv_, first->first.first, [&] { return stopping_ || changes_ != seen; });
        continue;
      }
      std::function<void()> task = std::move(first->second);
      when_.erase(first->first.second);
      queue_.erase(first);
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;
  std::map<Id, platform::Instant> when_;
  Id next_ = 1;
  std::uint64_t changes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace keylock::mac_helper
