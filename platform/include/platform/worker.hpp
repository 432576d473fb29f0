#pragma once
// Named worker threads that report their start once ("started" or an error) to the thread that
// starts them. The starter waits a bounded time; a worker that does not report in time is told
// to stop and let go.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/clock.hpp"
#include "platform/expected.hpp"
#include "platform/runloop.hpp"

namespace platform {

// Names the calling thread; a name longer than the system allows is shortened.
void set_thread_name(const std::string& name);
std::string thread_name();

// Starts a plain named thread. Exceptions never escape it; one that would is written to standard
// error as "{name}: {what}".
std::thread spawn_named(std::string name, std::function<void()> body);

// What a worker and its owner share.
struct WorkerShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  // The worker thread's run loop, made before the thread starts.
  const std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
};

// The owner's handle of a started worker. Dropping it stops the worker: set the stop flag, wake
// its run loop, then join it, or only let it go when dropped on the worker itself.
class Worker {
 public:
  Worker() = default;
  Worker(std::thread thread, std::shared_ptr<WorkerShared> shared)
      : thread_(std::move(thread)), shared_(std::move(shared)) {}
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept {
    if (this != &other) {
      stop();
      thread_ = std::move(other.thread_);
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Worker() { stop(); }

  // Idempotent: a second call finds no thread and does nothing more.
  void stop();
  // True while the handle is held and the worker has not finished. Reads atomics only.
  bool alive() const { return thread_.joinable() && shared_ && !shared_->finished.load(); }
  bool held() const { return thread_.joinable(); }
  const std::shared_ptr<WorkerShared>& shared() const { return shared_; }

 private:
  std::thread thread_;
  std::shared_ptr<WorkerShared> shared_;
};

// One-shot start report.
template <class E>
class StartChannel {
 public:
  // Only the first report counts; a report nobody waits for any more is dropped.
  void report(std::optional<E> error) {
    {
      std::lock_guard g(mutex_);
      if (done_) return;
      done_ = true;
      error_ = std::move(error);
    }
    cv_.notify_all();
  }
  // The worker ended: counts as no report at all if none came.
  void close() {
    {
      std::lock_guard g(mutex_);
      if (done_) return;
      done_ = true;
      closed_without_report_ = true;
    }
    cv_.notify_all();
  }

  enum class Outcome { Started, Failed, NoReport };
  // Waits up to timeout on the process clock.
  Outcome wait(Nanos timeout, std::optional<E>& error) {
    auto clk = clock();
    std::unique_lock lk(mutex_);
    if (!clk->wait_for(lk, cv_, timeout, [&] { return done_; })) return Outcome::NoReport;
    if (closed_without_report_) return Outcome::NoReport;
    if (error_) {
      error = std::move(error_);
      return Outcome::Failed;
    }
    return Outcome::Started;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool closed_without_report_ = false;
  std::optional<E> error_;
};

// What the worker's body gets.
template <class E>
class WorkerContext {
 public:
  WorkerContext(std::shared_ptr<WorkerShared> shared, std::shared_ptr<StartChannel<E>> channel)
      : shared_(std::move(shared)), channel_(std::move(channel)) {}
  bool stopping() const { return shared_->stop.load(); }
  RunLoop& loop() const { return *shared_->loop; }
  const std::shared_ptr<WorkerShared>& shared() const { return shared_; }
  void report_started() { channel_->report(std::nullopt); }
  void report_error(E error) { channel_->report(std::move(error)); }
  // Runs the loop until the stop flag is set; the flag is tested before the loop runs and each
  // time it wakes. Between events the thread sleeps: setting the flag goes with a stop() of the
  // loop (Worker::stop, start_worker's give-up), which wakes it.
  void run_until_stopped() {
    while (!stopping()) loop().run();
  }

 private:
  std::shared_ptr<WorkerShared> shared_;
  std::shared_ptr<StartChannel<E>> channel_;
};

// Starts the worker `name` running body, and waits up to `wait` for its report.
// - "started": the handle.
// - an error: the worker is joined and the error returned.
// - no report in time, or the worker ended without one: the stop flag is set, the thread is let
//   go, and timeout_error is returned.
// - the thread cannot be created: spawn_error(the system's text).
template <class E>
Expected<Worker, E> start_worker(const std::string& name, Nanos wait, E timeout_error,
                                 const std::function<E(const std::string&)>& spawn_error,
                                 std::function<void(WorkerContext<E>&)> body) {
  auto shared = std::make_shared<WorkerShared>();
  auto channel = std::make_shared<StartChannel<E>>();
  std::thread thread;
  try {
    thread = spawn_named(name, [shared, channel, body = std::move(body)]() mutable {
      RunLoop::set_current(shared->loop);
      WorkerContext<E> ctx(shared, channel);
      try {
        body(ctx);
      } catch (...) {
        channel->close();
        shared->finished = true;
        throw;  // spawn_named reports it
      }
      channel->close();
      shared->finished = true;
    });
  } catch (const std::system_error& e) {
    return unexpected(spawn_error(e.what()));
  }
  std::optional<E> error;
  switch (channel->wait(wait, error)) {
    case StartChannel<E>::Outcome::Started:
      return Worker(std::move(thread), std::move(shared));
    case StartChannel<E>::Outcome::Failed:
      thread.join();
      return unexpected(std::move(*error));
    case StartChannel<E>::Outcome::NoReport:
      break;
  }
  shared->stop = true;
  shared->loop->stop();
  thread.detach();
  return unexpected(std::move(timeout_error));
}

}  // namespace platform
