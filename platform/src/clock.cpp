/*
 * Provides waits and timestamps through a replaceable process-wide clock: SystemClock waits in
 * real time, while ManualClock rechecks its own now() every millisecond so that a test which moves
 * time forward releases waiters. The base sleep_until and poll_until run on whichever now() and
 * wait_until the installed clock has. ScopedClock installs a clock for a scope and puts the
 * previous one back.
 */
#include "platform/clock.hpp"

#include "platform/slot.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {

namespace {

Slot<const Clock>& clock_slot() {
  static auto& slot = leaked_slot<const Clock>([] { return std::make_shared<SystemClock>(); });
  return slot;
}

}  // namespace

// A predicate that never holds turns wait_until into a plain wait until the deadline, on a
// condition variable nothing else can notify.
void Clock::sleep_until(Instant deadline) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  wait_until(lk, cv, deadline, [] { return false; });
}

// Reads the wall clock directly, not now(), so a manual clock does not move it.
std::int64_t Clock::unix_ms() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

int Clock::poll_until(pollfd* fds, std::size_t count, std::optional<Instant> deadline) const {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - now();
      // A deadline already past still gets one non-blocking poll, so descriptors that are ready
      // are reported.
      if (left <= Nanos::zero()) return ::poll(fds, count, 0);
      // Rounded up, so that the wait never ends before the deadline.
      timeout_ms = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24 * 3600 * 1000));
    }
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // A timeout that this clock's now() does not yet count as past goes round again, e.g. a 1.2 ms
    // wait rounded to 2 ms that returns early.
    if (n != 0 || !deadline || now() >= *deadline) return n;
  }
}

int ManualClock::poll_until(pollfd* fds, std::size_t count, std::optional<Instant> deadline) const {
  if (!deadline) return Clock::poll_until(fds, count, std::nullopt);
  ++waiting_;
  int n;
  for (;;) {
    n = ::poll(fds, count, now() >= *deadline ? 0 : 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 0 || now() >= *deadline) break;
  }
  --waiting_;
  return n;
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Instant deadline,
                             const std::function<bool()>& pred) const {
  return cv.wait_until(lk, deadline, pred);
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Instant deadline,
                             const std::function<bool()>& pred) const {
  ++waiting_;
  bool met = true;
  // The predicate is tested before the deadline, so one that holds at the deadline still counts as
  // met.
  while (!pred()) {
    if (now() >= deadline) {
      met = false;
      break;
    }
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  --waiting_;
  return met;
}

std::shared_ptr<const Clock> clock() { return clock_slot().get(); }

void set_clock(std::shared_ptr<const Clock> clock) { clock_slot().exchange(std::move(clock)); }

ScopedClock::ScopedClock(std::shared_ptr<const Clock> clock)
    : previous_(clock_slot().exchange(std::move(clock))) {}

ScopedClock::~ScopedClock() { clock_slot().exchange(std::move(previous_)); }

}  // namespace platform
