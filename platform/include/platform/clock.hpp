#pragma once
// The monotonic clock every timed wait goes through, so that tests can run on manual time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct pollfd;

namespace platform {

// An instant of the monotonic clock, in integer nanoseconds.
using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Waits on cv (whose mutex lk holds) until pred() is true or the deadline on this clock has
  // passed. Returns pred() at the end, like std::condition_variable::wait_until.
  virtual bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Instant deadline,
                          const std::function<bool()>& pred) const = 0;

  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos timeout,
                const std::function<bool()>& pred) const {
    return wait_until(lk, cv, now() + timeout, pred);
  }
  void sleep_until(Instant deadline) const;
  void sleep_for(Nanos d) const { sleep_until(now() + d); }
  // Wall time in milliseconds since the Unix epoch, for rules that compare stored wall times.
  virtual std::int64_t unix_ms() const;
  // poll(2) until one of the descriptors is ready or the deadline on this clock has passed;
  // without a deadline it waits for the descriptors alone. Returns poll's count: 0 when the
  // deadline passed, -1 with errno on failure (an interruption is retried).
  virtual int poll_until(pollfd* fds, std::size_t count, std::optional<Instant> deadline) const;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& pred) const override;
};

// Time that moves only when a test moves it. Waiters poll it, so advancing needs no bookkeeping
// of who waits on what.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1))
      : now_(start.time_since_epoch().count()) {}
  Instant now() const override { return Instant{Nanos{now_.load()}}; }
  // Manual time reads its instant as wall time too, so wall and monotonic move together.
  std::int64_t unix_ms() const override { return now_.load() / 1'000'000; }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& pred) const override;
  // Polls in short slices while a deadline is set, since only the test moves this time.
  int poll_until(pollfd* fds, std::size_t count, std::optional<Instant> deadline) const override;
  void advance(Nanos d) { now_ += d.count(); }
  void set(Instant t) { now_ = t.time_since_epoch().count(); }
  // How many waits are under way on this clock. A wait's deadline is fixed before it counts, so
  // a test that sees every expected waiter can move time without racing them.
  int waiting() const { return waiting_.load(); }

 private:
  std::atomic<std::int64_t> now_;
  mutable std::atomic<int> waiting_{0};
};

// The process-wide clock: the system's, unless a test installed another. Callers keep the
// returned share for as long as they wait on it.
std::shared_ptr<const Clock> clock();
void set_clock(std::shared_ptr<const Clock> clock);

// Installs a clock for the life of a scope and puts the previous one back.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<const Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<const Clock> previous_;
};

}  // namespace platform
