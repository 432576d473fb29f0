/*
 * Owns named threads, each paired with a shared flag that its body sets on return, so later start
 * calls can join and drop the finished ones. One mutex guards the list and the stopping flag. The
 * condition variable wakes sleep_until callers, and the stop source reaches outside waits. stop
 * swaps the list out under the lock and joins outside it.
 */
#include "background.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

#include "later.hpp"
#include "platform/worker.hpp"

namespace lumarel_lib {

namespace {
// A thread that ends up stopping its own owner cannot join itself (std::thread::join would throw),
// so it is detached instead.
void join_or_leave(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();  // its own last step: it ends right after this
  else
    t.join();
}
}  // namespace

Background::~Background() { stop(); }

bool Background::start(std::string name, std::function<void()> body) {
  std::lock_guard g(mutex_);
  if (stopping_) return false;
  reap_ended();
  // Shared by the entry and the thread. Mark's destructor sets it once body has returned, which is
  // what reap_ended looks for.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back(Entry{platform::spawn_named(std::move(name),
                                                   [body = std::move(body), ended] {
                                                     struct Mark {
                                                       std::atomic<bool>& ended;
                                                       ~Mark() { ended = true; }
                                                     } mark{*ended};
                                                     body();
                                                   }),
                             ended});
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "start a background thread: %s\n", e.what());
    return false;
  }
  return true;
}

void Background::reap_ended() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->ended->load()) {
      join_or_leave(it->thread);
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Background::sleep_until(platform::Instant deadline) {
  const auto clock = platform::clock();
  std::unique_lock lk(mutex_);
  return !clock->wait_until(lk, wake_, deadline, [&] { return stopping_; });
}

bool Background::stopping() const {
  std::lock_guard g(mutex_);
  return stopping_;
}

void Background::stop() {
  std::list<Entry> threads;
  {
    std::lock_guard g(mutex_);
    // Set under the lock before notify_all, so each woken sleeper's predicate sees it. A second
    // stop, such as the destructor's after an explicit one, finds an empty list.
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  stop_source_.request_stop();
  // Joined outside the lock, so a thread still calling start, stopping or sleep_until can finish
  // instead of deadlocking against this join.
  for (auto& e : threads) join_or_leave(e.thread);
}

std::shared_ptr<Background> background(const webshell::App& app) { return owned<Background>(app); }

}  // namespace lumarel_lib
