#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/worker.hpp"
#include "webshell/app.hpp"

namespace webshell {

namespace {
thread_local const void* t_worker_of = nullptr;
}

// Shared with every worker, so that a worker that outlives the runtime (the last owner of the
// application let go on a worker) still finds its queue.
struct AsyncRuntime::Impl {
  explicit Impl(std::size_t n) : limit(n) {}
  const std::size_t limit;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;  // under mutex
  std::vector<std::thread> threads;         // under mutex
  std::size_t idle = 0;                     // under mutex
  bool stopping = false;                    // under mutex

  static void work(const std::shared_ptr<Impl>& self) {
    t_worker_of = self.get();
    std::unique_lock lk(self->mutex);
    for (;;) {
      ++self->idle;
      self->wake.wait(lk, [&] { return self->stopping || !self->queue.empty(); });
      --self->idle;
      if (self->queue.empty()) return;  // stopping, and every queued task has run
      auto task = std::move(self->queue.front());
      self->queue.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // what the task held goes before the next wait
      lk.lock();
    }
  }
};

AsyncRuntime::AsyncRuntime(std::size_t threads) : impl_(std::make_shared<Impl>(threads ? threads : 1)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

bool AsyncRuntime::on_worker() { return t_worker_of != nullptr; }

void AsyncRuntime::post_raw(std::function<void()> task) {
  {
    std::unique_lock lk(impl_->mutex);
    // A worker starts only when the queued work finds none idle, so a runtime never used has no
    // thread at all.
    if (!impl_->stopping && impl_->idle <= impl_->queue.size() && impl_->threads.size() < impl_->limit) {
      try {
        impl_->threads.push_back(platform::spawn_named("async-worker", [self = impl_] { Impl::work(self); }));
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "async runtime: a worker could not start: %s\n", e.what());
      }
    }
    if (!impl_->stopping && !impl_->threads.empty()) {
      impl_->queue.push_back(std::move(task));
      impl_->wake.notify_one();
      return;
    }
  }
  // Ended, or no worker could start: nobody else would run it, so it runs here.
  task();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  post_raw([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "async task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "async task failed\n");
    }
  });
}

void AsyncRuntime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(impl_->mutex);
    impl_->stopping = true;
    threads.swap(impl_->threads);
  }
  impl_->wake.notify_all();
  for (auto& t : threads) {
    // A worker ending the runtime it runs on cannot wait for itself: it ends after its task.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

}  // namespace webshell
