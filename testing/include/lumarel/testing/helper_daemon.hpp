#pragma once
// The helper daemon as its tests meet it: a private folder for its socket and the console it
// checks, and a client speaking its protocol.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "keylock/helper/daemon.hpp"
#include "keylock/helper/protocol.hpp"
#include "lumarel/testing/files.hpp"
#include "lumarel/testing/line_client.hpp"
#include "platform/paths.hpp"

namespace lumarel::testing {

// A private folder with the daemon's socket and a console file, installed as the helper's paths
// while it lives. Under /tmp, so the socket's path stays short enough for a socket address.
class DaemonFolder {
 public:
  DaemonFolder() : dir_("lkd", "/tmp") {
    if (dir_.path().empty()) throw std::runtime_error("no private folder for the daemon");
    platform::Paths p;
    p.socket = socket();
    p.console = dir_ / "console";
    write_file(p.console, "\n");
    paths_.emplace(p);
  }
  std::string socket() const { return dir_ / "s.sock"; }

 private:
  TempDir dir_;
  std::optional<platform::ScopedPaths> paths_;
};

// The daemon run on a thread of its own, in this process.
class DaemonThread {
 public:
  // How the daemon is stopped: by the stop function it hands to on_listening, or, as the
  // installed daemon is, by SIGTERM, which this then sends to the process (the daemon's handler
  // takes it while it runs).
  enum class StopBy { Function, Sigterm };

  DaemonThread() = default;
  DaemonThread(const DaemonThread&) = delete;
  DaemonThread& operator=(const DaemonThread&) = delete;
  ~DaemonThread() { stop(); }

  // Runs the daemon with options (their on_listening is its own); true once it listens, false
  // as soon as it returns instead (its socket could not be bound, say).
  bool start(keylock::mac_helper::DaemonOptions options, StopBy by = StopBy::Function) {
    by_ = by;
    if (by == StopBy::Function) {
      options.on_listening = [this](std::function<void()> stop) {
        std::lock_guard g(mutex_);
        stop_ = std::move(stop);
        listening_ = true;
        cv_.notify_all();
      };
    } else {
      // Its handler is in place once it says it listens.
      options.on_listening = nullptr;
      options.log = [this, log = std::move(options.log)](std::string_view line) {
        if (log) {
          log(line);
        } else {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        }
        if (line.rfind("lumarel keyhelper v", 0) != 0) return;
        std::lock_guard g(mutex_);
        listening_ = true;
        cv_.notify_all();
      };
    }
    thread_ = std::thread([this, options] {
      const int result = keylock::mac_helper::run_daemon(options);
      std::lock_guard g(mutex_);
      result_ = result;
      returned_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mutex_);
    cv_.wait_for(lk, kPatience, [&] { return listening_ || returned_; });
    return listening_ && !returned_;
  }
  bool running() const { return thread_.joinable(); }
  // Asks the daemon to stop, without waiting for it.
  void request_stop() {
    std::lock_guard g(mutex_);
    if (!listening_ || returned_ || stop_requested_) return;
    stop_requested_ = true;
    if (by_ == StopBy::Function) {
      stop_();
    } else {
      // Sent once, while the handler is surely in place: the daemon returns only after it.
      ::kill(::getpid(), SIGTERM);
    }
  }
  // Whether run_daemon has returned.
  bool returned() {
    std::lock_guard g(mutex_);
    return returned_;
  }
  // Stops the daemon and waits for it; what run_daemon returned, or -1 when it never ran.
  int stop() {
    if (!thread_.joinable()) return -1;
    request_stop();
    thread_.join();
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  StopBy by_ = StopBy::Function;
  std::function<void()> stop_;
  bool listening_ = false;
  bool stop_requested_ = false;
  bool returned_ = false;
  std::thread thread_;
  int result_ = -1;
};

// A connection to the daemon: requests out, reply and event lines back.
class DaemonClient : public LineClient {
 public:
  using LineClient::LineClient;
  using LineClient::send;
  void send(const keylock::mac_helper::Json& request) {
    LineClient::send(keylock::mac_helper::write_message(request));
  }
  std::string ask(const keylock::mac_helper::Json& request) {
    send(request);
    return line();
  }
};

}  // namespace lumarel::testing
