#pragma once
// The application's long-lived threads (the system watcher, the update checker, update tasks):
// the one owner that starts them, wakes their sleeps and joins them when the application ends.

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "webshell/app.hpp"

namespace lumarel_lib {

class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  // Starts a named thread owned here; false (and body dropped) once stopping.
  bool start(std::string name, std::function<void()> body);
  // Sleeps on the process clock until deadline; false when woken by stop() instead.
  bool sleep_until(platform::Instant deadline);
  bool sleep_for(platform::Nanos d) { return sleep_until(platform::clock()->now() + d); }
  bool stopping() const;
  // Requested by stop(): what waits on the world outside (a transfer, a password prompt) watches
  // it and ends.
  std::stop_token stop_token() const { return stop_source_.get_token(); }
  // Wakes every sleep, cuts every outside wait (stop_token) and joins every thread (a thread
  // stopping its own owner is left to end by itself). The threads still running may not wait for
  // the main thread: the application has stopped taking work by then, so such a wait ends at once.
  void stop();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void reap_ended();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_
  std::stop_source stop_source_;
  std::list<Entry> threads_;  // under mutex_
};

// The application's owner of its long-lived threads.
std::shared_ptr<Background> background(const webshell::App& app);

}  // namespace lumarel_lib
