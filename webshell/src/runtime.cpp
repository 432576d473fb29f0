#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>

#include "webshell/app.hpp"

namespace webshell {

namespace {
thread_local bool t_on_worker = false;
}

struct AsyncRuntime::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  asio::thread_pool pool;
  bool stopped = false;
};

AsyncRuntime::AsyncRuntime(std::size_t threads) : impl_(std::make_unique<Impl>(threads ? threads : 1)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

bool AsyncRuntime::on_worker() { return t_on_worker; }

void AsyncRuntime::post_raw(std::function<void()> task) {
  asio::post(impl_->pool, [task = std::move(task)] {
    t_on_worker = true;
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
