/*
 * Tests start_worker and the Worker it returns. Starting spawns a named thread that runs the body
 * with a WorkerContext, then waits up to the given time for the body's first report.
 * report_started gives a Worker, report_error gives that error once the thread has been joined,
 * and no report in time gives the timeout error. A started Worker ends through stop() or by being
 * dropped. alive() turns false when the body returns, and held() stays true after a body ends by
 * itself but is false after stop().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "lumarel/testing/wait.hpp"
#include "platform/worker.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using lumarel::testing::eventually;

// An error type that carries only a message, so tests can compare the error start returns.
struct TestError {
  std::string text;
};

// Sets the thread name, the timeout error and how a spawn failure maps to an error, with a 3 s
// default wait.
Expected<Worker, TestError> start(std::function<void(WorkerContext<TestError>&)> body, Nanos wait = 3s) {
  return start_worker<TestError>(
      "test-worker", wait, TestError{"did not start in time"},
      [](const std::string& e) { return TestError{"spawn: " + e}; }, std::move(body));
}

TEST(Worker, StartedWorkerRunsUntilDroppedAndIsNamed) {
  std::promise<std::string> name;
  std::atomic<int> slices{0};
  auto worker = start([&](WorkerContext<TestError>& ctx) {
    name.set_value(thread_name());
    ctx.report_started();
    while (!ctx.stopping()) {
      ctx.loop().run();
      ++slices;
    }
  });
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(name.get_future().get(), "test-worker");
  EXPECT_TRUE(worker->alive());
  worker->stop();  // the loop sleeps without a timeout: only the stop wakes it
  EXPECT_FALSE(worker->alive());
  // After stop the thread is no longer held, so a second stop has nothing to join.
  EXPECT_FALSE(worker->held());
  worker->stop();  // a second stop does nothing
}

TEST(Worker, AReportedErrorJoinsTheWorkerAndIsReturned) {
  std::atomic<bool> body_done{false};
  // The body keeps running after its report, and body_done being set shows the starter joined the
  // thread before returning the error.
  auto worker = start([&](WorkerContext<TestError>& ctx) {
    ctx.report_error(TestError{"refused"});
    std::this_thread::sleep_for(20ms);  // the starter must wait for this: it joins
    body_done = true;
  });
  ASSERT_FALSE(worker.has_value());
  EXPECT_EQ(worker.error().text, "refused");
  EXPECT_TRUE(body_done.load());
}

TEST(Worker, OnlyTheFirstReportCounts) {
  // report_error after report_started is ignored, so the starter still gets a Worker.
  auto worker = start([](WorkerContext<TestError>& ctx) {
    ctx.report_started();
    ctx.report_error(TestError{"late"});
    ctx.run_until_stopped();
  });
  EXPECT_TRUE(worker.has_value());
}

TEST(Worker, EndingWithoutAReportIsATimeOut) {
  // A body that returns without reporting gives the timeout error rather than an error of its own.
  auto worker = start([](WorkerContext<TestError>&) {});
  ASSERT_FALSE(worker.has_value());
  EXPECT_EQ(worker.error().text, "did not start in time");
}

TEST(Worker, AnExceptionInTheBodyIsATimeOutAndStaysInTheWorker) {
  // The exception does not reach the starter; it sees only the missing report.
  auto worker = start([](WorkerContext<TestError>&) { throw std::runtime_error("broken"); });
  ASSERT_FALSE(worker.has_value());
  EXPECT_EQ(worker.error().text, "did not start in time");
}

TEST(Worker, NoReportInTimeSetsTheStopFlagAndLetsTheWorkerGo) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock scoped(manual);
  std::promise<void> may_report;
  auto may = may_report.get_future().share();
  auto saw_stop = std::make_shared<std::promise<bool>>();
  auto saw = saw_stop->get_future();

  // Starting runs on another thread because it blocks on the manual clock until the test advances
  // it.
  auto starting = std::async(std::launch::async, [&] {
    return start(
        [may, saw_stop](WorkerContext<TestError>& ctx) {
          may.wait();
          ctx.report_started();  // nobody listens any more
          saw_stop->set_value(ctx.stopping());
        },
        3s);
  });
  // Nothing happens in real time until the manual clock passes the 3 s wait.
  ASSERT_TRUE(eventually([&] { return manual->waiting() == 1; }));
  // 1 ns short of the wait keeps the starter blocked; the next 1 ns reaches the 3 s deadline.
  manual->advance(3s - 1ns);
  EXPECT_EQ(starting.wait_for(20ms), std::future_status::timeout);
  manual->advance(1ns);
  auto result = starting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "did not start in time");
  // Releasing the body only after the starter gave up shows that a late report finds the stop flag
  // already set.
  may_report.set_value();
  EXPECT_TRUE(saw.get());
}

TEST(Worker, DroppedOnItsOwnThreadReturnsWithoutWaitingAndStillEnds) {
  std::optional<Worker> slot;
  std::mutex m;
  std::promise<void> dropped;
  auto worker = start([](WorkerContext<TestError>& ctx) {
    ctx.report_started();
    ctx.run_until_stopped();
  });
  ASSERT_TRUE(worker.has_value());
  // The shared state outlives the Worker object, so the test can still read finished after the
  // drop.
  auto shared = worker->shared();
  slot.emplace(std::move(worker).value());
  // The task runs on the worker's own thread, so the Worker is dropped there, where the drop must
  // not join.
  shared->loop->post([&] {
    std::lock_guard g(m);
    slot.reset();  // joining itself would throw; the drop only lets go
    dropped.set_value();
  });
  dropped.get_future().get();
  EXPECT_TRUE(eventually([&] { return shared->finished.load(); }));
}

TEST(Worker, AliveTurnsFalseWhenTheWorkerEndsByItself) {
  std::promise<void> end;
  auto ending = end.get_future().share();
  auto worker = start([ending](WorkerContext<TestError>& ctx) {
    ctx.report_started();
    ending.wait();
  });
  ASSERT_TRUE(worker.has_value());
  // Between the start report and the end of the body, the worker counts as alive.
  EXPECT_TRUE(worker->alive());
  end.set_value();
  EXPECT_TRUE(eventually([&] { return !worker->alive(); }));
  // The thread ended by itself, so no stop has let it go and it is still held.
  EXPECT_TRUE(worker->held());
}

TEST(ThreadName, LongNamesAreShortenedNotFatal) {
  std::promise<std::string> name;
  auto t = spawn_named("keylock-helper-watch", [&] { name.set_value(thread_name()); });
  t.join();
  // The 20-character name is cut to its first 15 characters instead of failing the spawn.
  EXPECT_EQ(name.get_future().get(), "keylock-helper-");
}

}  // namespace
}  // namespace platform
