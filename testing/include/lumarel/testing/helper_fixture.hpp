#pragma once
// Test worlds for the helper client and the lock engine: a private root for every helper path,
// a scripted stand-in daemon (scripted_daemon.py) on the root's socket, a stand-in `open` that
// plays the helper bundle run as the user, and clocks that tests steer.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "keylock/lib.hpp"
#include "lumarel/testing/files.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/clock.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace keylock::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using lumarel::testing::eventually;
using lumarel::testing::read_file;
using lumarel::testing::write_file;
// What the owner of a lock saw, from whichever thread told it.
using Owner = lumarel::testing::Recorder<Event>;

// Virtual time that stands still, except that every wait nobody ends early jumps to its
// deadline: sleeps and retry pauses cost nothing and move the clock by exactly their length.
class JumpClock : public platform::Clock {
 public:
  explicit JumpClock(platform::Instant start) : now_(start.time_since_epoch().count()) {}
  platform::Instant now() const override { return platform::Instant{platform::Nanos{now_.load()}}; }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, platform::Instant deadline,
                  const std::function<bool()>& pred) const override {
    if (pred()) return true;
    cv.wait_for(lk, 1ms);
    if (pred()) return true;
    std::int64_t target = deadline.time_since_epoch().count();
    std::int64_t cur = now_.load();
    while (cur < target && !now_.compare_exchange_weak(cur, target)) {
    }
    jumped();
    return pred();
  }
  void advance(platform::Nanos d) { now_ += d.count(); }

 protected:
  // Runs after a wait has moved the clock, before the waiter looks again: the place for a test
  // world to change at a set time.
  virtual void jumped() const {}

 private:
  mutable std::atomic<std::int64_t> now_;
};

// Each test's clock starts a day after the last one's, so the process-wide memory of the last
// restart request never carries from one test into the next.
inline platform::Instant fresh_start() {
  static std::atomic<int> days{0};
  return platform::Instant{} + std::chrono::hours(24 * (1000 + ++days));
}

// A private root for every helper path, removed at the end.
class HelperRoot {
 public:
  // The paths of the macOS forms (a launchd job file, a stand-in `open`), or the Linux ones (a
  // systemd unit file, no `open` at all).
  enum class Form { MacOS, Linux };

  explicit HelperRoot(Form form = Form::MacOS) {
    std::string tmpl = (fs::temp_directory_path() / "lumarel-client-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    platform::Paths p =
        (form == Form::Linux ? platform::Paths() : platform::Paths::macos()).under(root_.string());
    const std::string service_dir =
        form == Form::Linux ? p.unit_dir : fs::path(p.job_plist).parent_path().string();
    for (const auto& dir : {fs::path(p.socket).parent_path(), fs::path(service_dir),
                            fs::path(p.helper_tools_dir), fs::path(p.temp())}) {
      fs::create_directories(dir);
    }
    if (form == Form::Linux) {
      paths_ = p;
      scoped_.emplace(p);
      return;
    }
    // The stand-in for /usr/bin/open: logs its arguments and answers an access check with the
    // content of "answer" when that file exists; exits with the code in "open-exit" (0 without).
    p.open = (root_ / "open").string();
    write_file(p.open,
               "#!/bin/sh\n"
               "root='" +
                   root_.string() +
                   "'\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$root/open.log\"; done\n"
                   "echo ---- >> \"$root/open.log\"\n"
                   "if [ \"$6\" = --keyhelper-check-access ]; then\n"
                   "  stat -c %a \"$(dirname \"$7\")\" >> \"$root/answer-dir-modes\"\n"
                   "  if [ -f \"$root/answer\" ]; then cat \"$root/answer\" > \"$7\"; fi\n"
                   "fi\n"
                   "if [ -f \"$root/open-exit\" ]; then exit \"$(cat \"$root/open-exit\")\"; fi\n"
                   "exit 0\n");
    fs::permissions(p.open, fs::perms::owner_all);
    paths_ = p;
    scoped_.emplace(p);
  }
  ~HelperRoot() {
    scoped_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  const platform::Paths& paths() const { return paths_; }
  void install_job_file() { write_file(paths_.job_plist, "<plist/>"); }
  // The Linux form's systemd unit file of the helper.
  void install_unit_file() {
    write_file(fs::path(paths_.unit_dir) / "app.lumarel.keyhelper.service", "[Service]\n");
  }
  // What the helper bundle run as the user answers; nothing written when empty.
  void set_user_answer(const std::string& answer) { write_file(root_ / "answer", answer); }
  void set_open_exit(int code) { write_file(root_ / "open-exit", std::to_string(code)); }
  // The argument lists `open` was called with.
  std::vector<std::vector<std::string>> open_calls() const {
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(read_file(root_ / "open.log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "----") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    return calls;
  }
  std::string answer_dir_modes() const { return read_file(root_ / "answer-dir-modes"); }

 private:
  fs::path root_;
  platform::Paths paths_;
  std::optional<platform::ScopedPaths> scoped_;
};

// scripted_daemon.py on the root's socket, playing one step list per connection.
class ScriptedDaemon {
 public:
  ScriptedDaemon(const HelperRoot& root, const Json& connections) : socket_(root.paths().socket) {
    static std::atomic<int> serial{0};
    const std::string stem = (root.root() / ("daemon-" + std::to_string(++serial))).string();
    script_ = stem + ".json";
    log_ = stem + ".log";
    write_file(script_, Json{{"connections", connections}}.dump());
    const std::string program = "/usr/bin/python3";
    const std::string script = std::string(LUMAREL_SOURCE_DIR) + "/keylock/tests/scripted_daemon.py";
    std::vector<std::string> args = {program, script, socket_, script_, log_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("could not start the scripted daemon");
    }
    if (!eventually([&] { return fs::exists(socket_ + ".ready"); }, 30s)) {
      throw std::runtime_error("the scripted daemon did not come up");
    }
  }
  ~ScriptedDaemon() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    fs::remove(socket_, ec);
    fs::remove(socket_ + ".ready", ec);
  }

  // Every logged line, in order.
  std::vector<Json> log() const {
    std::vector<Json> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The requests connection conn sent, parsed.
  std::vector<Json> requests(int conn) const {
    std::vector<Json> out;
    for (const auto& entry : log()) {
      if (entry["conn"] == conn && entry.contains("line"))
        out.push_back(Json::parse(entry["line"].get<std::string>()));
    }
    return out;
  }
  // Whether connection conn was read to its end.
  bool ended(int conn) const {
    for (const auto& entry : log()) {
      if (entry["conn"] == conn && entry.contains("end")) return true;
    }
    return false;
  }
  bool all_expected() const {
    for (const auto& entry : log()) {
      if (entry.contains("unexpected")) return false;
    }
    return true;
  }

 private:
  std::string socket_;
  std::string script_;
  std::string log_;
  pid_t pid_ = -1;
};

// Steps.
inline Json expect(const std::string& cmd) { return {{"expect", cmd}}; }
inline Json send(const Json& message) { return {{"send", message}}; }
inline Json raw(const std::string& text) { return {{"raw", text}}; }
inline Json bytes(const std::string& hex) { return {{"hex", hex}}; }
inline Json close_connection() { return {{"close", true}}; }
inline Json exit_daemon() { return {{"exit", true}}; }
inline Json sleep_for(double seconds) { return {{"sleep", seconds}}; }

inline Json daemon_status(const std::string& access, Json keyboards = Json::array(), Json version = 7) {
  return {
      {"access", access}, {"keyboards", std::move(keyboards)}, {"ok", true}, {"version", std::move(version)}};
}

}  // namespace keylock::testing
