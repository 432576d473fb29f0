#pragma once
// The helper daemon as its tests meet it: a private folder for its socket and the console it
// checks, and a client speaking its protocol.

#include <condition_variable>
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
  DaemonThread() = default;
  DaemonThread(const DaemonThread&) = delete;
  DaemonThread& operator=(const DaemonThread&) = delete;
  ~DaemonThread() { stop(); }

  // Runs the daemon with options (their on_listening is its own); true once it listens.
  bool start(keylock::mac_helper::DaemonOptions options) {
    options.on_listening = [this](std::function<void()> stop) {
      std::lock_guard g(mutex_);
      stop_ = std::move(stop);
      cv_.notify_all();
    };
    thread_ = std::thread([this, options] { result_ = keylock::mac_helper::run_daemon(options); });
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, kPatience, [&] { return stop_ != nullptr; });
  }
  bool running() const { return thread_.joinable(); }
  // Stops the daemon and waits for it; what run_daemon returned, or -1 when it never ran.
  int stop() {
    if (!thread_.joinable()) return -1;
    if (stop_) stop_();
    thread_.join();
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> stop_;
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
