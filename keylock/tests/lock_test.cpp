/*
 * Checks the release rules of Lock and the liveness of Monitor on real platform workers, without
 * any event tap. Each worker reports itself started and then either runs its loop until stopped or
 * waits for the test. The tests keep the worker's shared state (stop, finished, loop) via shared()
 * before handing the worker to a Lock or Monitor.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "keylock/lib.hpp"
#include "lumarel/testing/wait.hpp"

namespace keylock {
namespace {

using namespace std::chrono_literals;
using lumarel::testing::eventually;

// Reports started at once and then loops, so only a stop ends it; the 3 s wait and its error would
// apply only if it never reported.
platform::Expected<platform::Worker, Error> start_looping_worker() {
  return platform::start_worker<Error>(
      "keylock-tap", 3s, Error::failed("the event tap did not start in time"),
      [](const std::string& e) { return Error::failed(e); },
      [](platform::WorkerContext<Error>& ctx) {
        ctx.report_started();
        ctx.run_until_stopped();
      });
}

TEST(Lock, DroppedFromItsOwnCallbackReturnsWithoutWaitingAndTheWorkerEnds) {
  auto worker = start_looping_worker();
  ASSERT_TRUE(worker.has_value());
  // Kept before the worker is moved, so stop and finished can still be read after the lock is
  // gone.
  auto shared = worker->shared();
  std::optional<Lock> lock;
  lock.emplace(Lock::tap_form(std::move(worker).value()));
  std::promise<std::thread::id> dropped_on;
  // The owner's callback runs on the worker and drops the lock there.
  shared->loop->post([&] {
    lock.reset();
    dropped_on.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(dropped_on.get_future().get(), std::this_thread::get_id());
  // stop is already set when the drop returns, but finished follows only once the loop winds down,
  // hence eventually.
  EXPECT_TRUE(shared->stop.load());
  EXPECT_TRUE(eventually([&] { return shared->finished.load(); }));
}

TEST(Lock, DroppingElsewhereJoinsTheWorker) {
  auto worker = start_looping_worker();
  ASSERT_TRUE(worker.has_value());
  auto shared = worker->shared();
  {
    Lock lock = Lock::tap_form(std::move(worker).value());
    EXPECT_FALSE(lock.is_helper_form());
    Lock moved = std::move(lock);  // a moved-from lock releases nothing
  }
  // Checked at once, without waiting: releasing away from the worker joined it.
  EXPECT_TRUE(shared->finished.load());
}

TEST(Monitor, AliveFollowsTheTapWorker) {
  std::promise<void> end;
  auto ending = end.get_future().share();
  auto worker = platform::start_worker<Error>(
      "keylock-monitor", 3s, Error::failed("the key listener did not start in time"),
      [](const std::string& e) { return Error::failed(e); },
      [ending](platform::WorkerContext<Error>& ctx) {
        ctx.report_started();
        // The worker ends when the test sets end, independently of the monitor.
        ending.wait();
      });
  ASSERT_TRUE(worker.has_value());
  Monitor monitor = Monitor::tap_form(std::move(worker).value());
  EXPECT_TRUE(monitor.alive());
  end.set_value();
  EXPECT_TRUE(eventually([&] { return !monitor.alive(); }));
  // stop after the worker has already ended leaves alive false.
  monitor.stop();
  EXPECT_FALSE(monitor.alive());
}

TEST(Monitor, HelperFormAliveIsTheReadersFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // No connection object is passed; alive reads only the flag.
  Monitor monitor = Monitor::helper_form(nullptr, flag);
  EXPECT_TRUE(monitor.is_helper_form());
  EXPECT_TRUE(monitor.alive());
  flag->store(false);  // the reader saw the connection close
  EXPECT_FALSE(monitor.alive());
}

}  // namespace
}  // namespace keylock
