#pragma once
// A thread of a test's own that runs a run loop, as a worker does.

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/runloop.hpp"

namespace lumarel::testing {

// Runs its loop with no timeout until it goes: events reach the loop's sources only when
// something wakes the loop.
class LoopThread {
 public:
  LoopThread() {
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
      platform::RunLoop::set_current(loop_);
      started.set_value();
      while (!stop_) loop_->run();
    });
    ready.wait();
  }
  ~LoopThread() {
    stop_ = true;
    loop_->stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs f on the loop's thread and waits for its result.
  template <class F>
  auto run(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    loop_->post([&task] { task(); });
    return result.get();
  }
  platform::RunLoop& loop() { return *loop_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::shared_ptr<platform::RunLoop> loop_ = std::make_shared<platform::RunLoop>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace lumarel::testing
