#pragma once
// Interface tests that every backend passes. The event loop runs on the test's main thread; the
// body runs on a second thread, as the application's own threads do, and ends the loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumarel/testing/wait.hpp"
#include "webshell/app.hpp"
#include "webshell/backend.hpp"

namespace webshell::testing {

// Runs f on the main thread and waits for its result.
template <class F>
auto on_main(const App& app, F f) -> decltype(f()) {
  auto done = std::make_shared<std::promise<decltype(f())>>();
  auto result = done->get_future();
  EXPECT_TRUE(app.run_on_main_thread([done, f] { done->set_value(f()); }));
  return result.get();
}

inline std::shared_ptr<StaticContext> test_context() {
  StaticContext::Options o;
  o.files["/index.html"] = "<!doctype html><title>t</title><p>hello</p>";
  return std::make_shared<StaticContext>(o);
}

// Runs body(app) on a second thread while the loop runs here; returns the loop's exit code.
inline int run_body(const App& app, std::function<void(const App&)> body) {
  std::thread t;
  int code = app.run([&](const App& a, const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    t = std::thread([a, body] {
      body(a);
      a.exit(7);
    });
  });
  if (t.joinable()) t.join();
  return code;
}

struct Counter {
  std::atomic<int> n{0};
};

// Every check a backend must pass. make() gives a fresh backend.
inline void window_operations(std::shared_ptr<Backend> backend) {
  auto app = Builder(backend).manage(std::make_shared<Counter>()).build(test_context());
  ASSERT_TRUE(app);
  int code = run_body(*app, [](const App& a) {
    // Built off the main thread: the build waits for it.
    auto w = WebviewWindowBuilder(a, "main", "index.html").inner_size(300, 200).visible(false).build();
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(a.get_window("main"), std::optional<Window>(*w));
    auto again = WebviewWindowBuilder(a, "main", "index.html").build();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("main"), std::string::npos);

    EXPECT_EQ(w->is_visible().value(), false);
    ASSERT_TRUE(w->show());
    EXPECT_EQ(w->is_visible().value(), true);  // the query comes after the posted show
    ASSERT_TRUE(w->set_size(PhysicalSize{320, 240}));
    auto scale = w->scale_factor().value();
    EXPECT_GT(scale, 0);
    // A window manager answers a resize when it likes; wait for it.
    lumarel::testing::eventually([&] { return w->inner_size().value() == PhysicalSize{320, 240}; });
    EXPECT_EQ(w->inner_size().value(), (PhysicalSize{320, 240}));
    ASSERT_TRUE(w->hide());
    EXPECT_EQ(w->is_visible().value(), false);

    auto monitors = a.available_monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    auto primary = a.primary_monitor().value();
    ASSERT_TRUE(primary);
    EXPECT_GT(primary->scale_factor, 0);
    EXPECT_GE(primary->size.height, primary->work_area.size.height);

    // Managed state is found by type from any thread.
    a.state<Counter>()->n += 1;
    EXPECT_EQ(a.state<Counter>()->n.load(), 1);
    EXPECT_FALSE(a.manage(std::make_shared<Counter>()));
    EXPECT_EQ(a.try_state<std::string>(), nullptr);

    // A close request destroys the window and reports it.
    std::atomic<int> destroyed{0};
    std::atomic<int> close_requests{0};
    w->on_window_event([&](const Window&, const WindowEvent& e) {
      if (e.kind == WindowEvent::Kind::CloseRequested) ++close_requests;
      if (e.kind == WindowEvent::Kind::Destroyed) ++destroyed;
    });
    ASSERT_TRUE(w->close());
    // The window leaves the registry before its destroyed handlers run: wait for both.
    lumarel::testing::eventually([&] { return !a.get_window("main") && destroyed.load() != 0; });
    EXPECT_FALSE(a.get_window("main"));
    EXPECT_FALSE(w->exists());
    EXPECT_EQ(close_requests.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(w->show());
    EXPECT_FALSE(w->is_visible());
  });
  EXPECT_EQ(code, 7);
}

// Posts from many threads at once run in the order each thread posted them, and synchronous
// queries interleaved with them neither deadlock nor overtake earlier posts.
inline void fifo_from_many_threads(std::shared_ptr<Backend> backend) {
  auto app = Builder(backend).build(test_context());
  ASSERT_TRUE(app);
  constexpr int kThreads = 8, kPosts = 400;
  std::vector<std::vector<int>> seen(kThreads);  // main thread only
  std::vector<int> global;                       // main thread only
  int code = run_body(*app, [&](const App& a) {
    auto w = WebviewWindowBuilder(a, "main", "index.html").visible(false).build();
    ASSERT_TRUE(w) << w.error();
    std::vector<std::thread> threads;
    std::atomic<int> ticket{0};
    std::vector<int> order;  // tickets in post order, per the atomic counter
    std::mutex order_mutex;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPosts; ++i) {
          // Take the ticket and post under one lock, so the ticket order is the post order.
          std::lock_guard g(order_mutex);
          int k = ticket++;
          order.push_back(k);
          ASSERT_TRUE(a.run_on_main_thread([&seen, &global, t, i, k] {
            seen[t].push_back(i);
            global.push_back(k);
          }));
          if (i % 50 == 0) {
            // A window operation then a query from the same thread: the query sees it.
            (void)w->show();
          }
        }
        for (int i = 0; i < 5; ++i) {
          auto v = w->is_visible();
          EXPECT_TRUE(v && *v);
        }
      });
    }
    for (auto& th : threads) th.join();
    // A final hop runs after everything posted before it.
    auto done = w->is_visible();
    EXPECT_TRUE(done);
    auto check = a.run_on_main_thread([&] {
      for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kPosts));
        for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i);
      }
      ASSERT_EQ(global.size(), order.size());
      EXPECT_EQ(global, order);
    });
    ASSERT_TRUE(check);
    (void)w->is_visible();  // waits until the check above has run
  });
  EXPECT_EQ(code, 7);
}

// The async runtime runs tasks on its workers; block_on waits, also when called on a worker.
inline void async_runtime(std::shared_ptr<Backend> backend) {
  auto app = Builder(backend).async_threads(1).build(test_context());
  ASSERT_TRUE(app);
  int code = run_body(*app, [](const App& a) {
    auto& rt = a.async_runtime();
    int v = rt.block_on([&] { return rt.block_on([] { return 41; }) + 1; });
    EXPECT_EQ(v, 42);
    std::promise<bool> on_worker;
    rt.spawn([&] { on_worker.set_value(AsyncRuntime::on_worker()); });
    EXPECT_TRUE(on_worker.get_future().get());
    EXPECT_FALSE(AsyncRuntime::on_worker());
  });
  EXPECT_EQ(code, 7);
}

// A failing setup step ends the loop with code 1 before any ready handler sees it.
inline void setup_failure_exits(std::shared_ptr<Backend> backend) {
  auto app = Builder(backend)
                 .setup([](const App&) -> Result<void> { return unexpected(std::string("no tray")); })
                 .build(test_context());
  ASSERT_TRUE(app);
  bool ready = false;
  int code = app->run([&](const App&, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) ready = true;
  });
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(ready);
}

// Delayed tasks run on the main thread in the order of their deadlines; a handle cancelled (from
// another thread, or by a task on the main thread), replaced or dropped before its task began
// never runs it. advance moves the backend's time (real time needs nothing).
inline void delayed_tasks(std::shared_ptr<Backend> backend,
                          std::function<void(std::chrono::nanoseconds)> advance) {
  using namespace std::chrono_literals;
  auto app = Builder(backend).build(test_context());
  ASSERT_TRUE(app);
  std::vector<std::string> ran;  // main thread only
  std::atomic<int> off_main{0};
  std::promise<std::vector<std::string>> seen;
  int code = run_body(*app, [&](const App& a) {
    auto record = [&](std::string name) {
      return [&, a, name] {
        if (!a.on_main_thread()) ++off_main;
        ran.push_back(name);
      };
    };
    Timer early, replaced, cancelled, victim, last;
    std::promise<void> scheduled, cancel_done;
    // Scheduled in one task on the main thread, which then waits for this thread's cancel: no
    // task can fall due in between, on real time either.
    ASSERT_TRUE(a.run_on_main_thread([&] {
      victim = a.run_after(50ms, record("victim"));
      early = a.run_after(20ms, [&] {
        record("early")();
        EXPECT_TRUE(victim.cancel());  // on the main thread: always in time
      });
      replaced = a.run_after(25ms, record("replaced"));
      replaced = a.run_after(30ms, record("replacement"));
      cancelled = a.run_after(35ms, record("cancelled"));
      { Timer dropped = a.run_after(35ms, record("dropped")); }
      last = a.run_after(80ms, [&] {
        record("last")();
        seen.set_value(ran);
      });
      scheduled.set_value();
      cancel_done.get_future().wait();
    }));
    scheduled.get_future().wait();
    EXPECT_TRUE(cancelled.pending());
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.pending());
    EXPECT_FALSE(cancelled.cancel());
    EXPECT_TRUE(last.pending());
    cancel_done.set_value();
    advance(100ms);
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(lumarel::testing::kPatience), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<std::string>{"early", "replacement", "last"}));
    EXPECT_FALSE(last.pending());
    EXPECT_FALSE(last.cancel());  // it has run
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(off_main.load(), 0);
  // An ended application runs nothing later.
  Timer after_end = app->run_after(0ms, [] { ADD_FAILURE() << "ran after the end"; });
  EXPECT_FALSE(after_end.pending());
}

}  // namespace webshell::testing
