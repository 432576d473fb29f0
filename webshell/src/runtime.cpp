#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <thread>

#include "webshell/app.hpp"

namespace webshell {

struct AsyncRuntime::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  asio::thread_pool pool;
  bool stopped = false;
};

namespace {
// The runtime whose worker this thread is, if any.
thread_local const void* t_runtime = nullptr;
}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t threads) : impl_(std::make_unique<Impl>(threads ? threads : 1)) {}

AsyncRuntime::~AsyncRuntime() {
  // The last owner can let go on one of the pool's own workers, which cannot join itself: a
  // thread of its own joins the pool once that worker is back, then ends.
  if (impl_ && t_runtime == impl_.get() && !impl_->stopped) {
    std::thread([impl = std::move(impl_)] {
      impl->stopped = true;
      impl->pool.join();
    }).detach();
    return;
  }
  shutdown();
}

bool AsyncRuntime::on_worker() { return t_runtime != nullptr; }

void AsyncRuntime::post_raw(std::function<void()> task) {
  asio::post(impl_->pool, [impl = impl_.get(), task = std::move(task)] {
    t_runtime = impl;
    task();
  });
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
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->pool.join();
}

}  // namespace webshell
