/*
 * Names threads within the Linux length limit and runs named thread bodies that report escaping
 * exceptions to stderr instead of terminating the process. Worker::stop sets the shared atomic
 * stop flag, stops the worker's loop, then waits for its thread.
 */
#include "platform/worker.hpp"

#include <pthread.h>

#include <cstdio>

namespace platform {

namespace {
// Linux allows 15 bytes plus the terminating zero.
constexpr std::size_t kMaxThreadName = 15;
}  // namespace

void set_thread_name(const std::string& name) {
  std::string shortened = name.substr(0, kMaxThreadName);
  pthread_setname_np(pthread_self(), shortened.c_str());  // a refusal leaves the old name: harmless
}

std::string thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: unknown exception\n", name.c_str());
    }
  });
}

void Worker::stop() {
  if (!shared_) return;
  shared_->stop.exchange(true);
  shared_->loop->stop();
  if (!thread_.joinable()) return;
  // A worker stopping itself from its own thread cannot join it, which would throw, so it detaches
  // instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace platform
