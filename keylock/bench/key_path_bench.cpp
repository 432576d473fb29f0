// The key path of a helper lock: a key pressed on a seized (simulated) keyboard until its
// {"event":"key",...} line is read by a client on the daemon's socket. Measured at a steady
// typing rate and in sweeps, as a cloth wiping across the keys makes them.
//
// The floor: a plain Unix-socket ping-pong with the same thread hand-offs and the same ways of
// waiting. The pressing thread signals a run-loop source on a thread of its own (as the
// simulated keyboard wakes the daemon's seizure thread), that thread writes the same line to a
// socket (as the seizure thread writes a key line itself when its connection has nothing
// queued, so the connection's writer thread is no hand-off of the steady path), a reader thread
// reads it and hands it to the pressing thread through a condition variable, exactly as the
// client side of the real path does.
//
// Reported per benchmark: p50_us and p99_us (latency per key, microseconds) and keys_per_s.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keylock/helper/daemon.hpp"
#include "lumarel/testing/helper_daemon.hpp"
#include "platform/hid.hpp"
#include "platform/runloop.hpp"
#include "platform/sim/hid.hpp"
#include "platform/unix_socket.hpp"

namespace {

using namespace std::chrono_literals;
using keylock::mac_helper::LineReader;
using Clock = std::chrono::steady_clock;

// The client side: a reader thread that stamps every line as it arrives and hands it over.
class LineCollector {
 public:
  // The next line read, with the moment it was read.
  std::pair<std::string, Clock::time_point> next_line() {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) throw std::runtime_error("connection ended");
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 protected:
  void start_reading(int fd) {
    reader_ = std::thread([this, fd] { read_lines(fd); });
  }
  void join_reader() {
    if (reader_.joinable()) reader_.join();
  }

  std::mutex mutex_;
  std::condition_variable cv_;

 private:
  void read_lines(int fd) {
    LineReader reader;
    char chunk[8192];
    std::string line;
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      auto now = Clock::now();
      if (n <= 0) break;
      reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      std::lock_guard g(mutex_);
      while (reader.next(line) == LineReader::Status::Line) lines_.emplace_back(line, now);
      cv_.notify_all();
    }
    std::lock_guard g(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  std::thread reader_;
  std::deque<std::pair<std::string, Clock::time_point>> lines_;
  bool ended_ = false;
};

// The floor: one thread with a run loop that writes a key line for every signal, and the reader.
class Floor : public LineCollector {
 public:
  Floor() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    writer_fd_ = fds[0];
    reader_fd_ = fds[1];
    source_ = std::make_shared<platform::Source>([this] {
      static const std::string line = "{\"event\":\"key\",\"label\":\"A\"}\n";
      (void)::send(writer_fd_, line.data(), line.size(), MSG_NOSIGNAL);
    });
    std::promise<void> ready;
    auto started = ready.get_future();
    writer_ = std::thread([this, &ready] {
      platform::RunLoop::set_current(loop_);
      loop_->add_source(source_);
      ready.set_value();
      while (!stop_) loop_->run();
    });
    started.wait();
    start_reading(reader_fd_);
  }
  ~Floor() {
    stop_ = true;
    loop_->stop();
    writer_.join();
    ::shutdown(writer_fd_, SHUT_RDWR);
    join_reader();
    ::close(writer_fd_);
    ::close(reader_fd_);
  }
  // The key press: wakes the writing thread.
  void press() { source_->signal(); }

 private:
  std::shared_ptr<platform::RunLoop> loop_ = std::make_shared<platform::RunLoop>();
  std::shared_ptr<platform::Source> source_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
  int writer_fd_ = -1;
  int reader_fd_ = -1;
};

// A daemon in-process with one simulated keyboard, and one client holding the lock whose reader
// thread stamps every key line as it arrives.
class Rig : public LineCollector {
 public:
  Rig() {
    world_ = std::make_shared<platform::sim::HidWorld>();
    world_->add_device(platform::sim::keyboard_spec("Keyboard", "USB", 1, 2, 3));
    hid_.emplace(world_);

    keylock::mac_helper::DaemonOptions options;
    options.log = [](std::string_view) {};
    if (!daemon_.start(options)) throw std::runtime_error("the daemon did not start");
    auto connected = platform::connect_unix(folder_.socket());
    if (!connected) throw std::runtime_error("connect: " + connected.error());
    fd_ = std::move(*connected);
    start_reading(fd_.get());
    std::string request = keylock::mac_helper::write_message(keylock::mac_helper::lock_request({}));
    if (!platform::send_all(fd_.get(), request)) throw std::runtime_error("send");
    if (next_line().first != "{\"event\":\"locked\",\"ok\":true}") throw std::runtime_error("not locked");
  }

  ~Rig() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    join_reader();
    fd_.reset();
    daemon_.stop();
  }

  platform::sim::HidWorld& world() { return *world_; }

 private:
  lumarel::testing::DaemonFolder folder_;
  std::shared_ptr<platform::sim::HidWorld> world_;
  std::optional<platform::hid::ScopedHid> hid_;
  lumarel::testing::DaemonThread daemon_;
  platform::UniqueFd fd_;
};

void report(benchmark::State& state, std::vector<double>& latencies_us, std::size_t keys,
            Clock::duration busy) {
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) {
    return latencies_us[static_cast<std::size_t>(q * double(latencies_us.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["keys_per_s"] = double(keys) / std::chrono::duration<double>(busy).count();
}

// One key at a time, 2 ms apart (500 keys per second, faster than anyone types).
// Each iteration: press, read the key's line, release; one press every 2 ms.
template <class Press, class Release>
void steady(benchmark::State& state, LineCollector& lines, Press press, Release release) {
  std::vector<double> latencies;
  Clock::duration busy{};
  for (auto _ : state) {
    auto pressed = Clock::now();
    press();
    auto [line, read] = lines.next_line();
    benchmark::DoNotOptimize(line);
    auto latency = read - pressed;
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
    latencies.push_back(std::chrono::duration<double, std::micro>(latency).count());
    busy += latency;
    release();
    std::this_thread::sleep_until(pressed + 2ms);
  }
  report(state, latencies, latencies.size(), busy);
}

void BM_KeyPathSteady(benchmark::State& state) {
  Rig rig;
  steady(
      state, rig, [&] { rig.world().press(0, 4); }, [&] { rig.world().release(0, 4); });
}

// Sweeps of 40 different keys pressed back to back, then released: every key's latency from its
// own press, and the keys per second of the whole sweep until its last line is read.
void BM_KeyPathSweep(benchmark::State& state) {
  constexpr std::uint32_t kFirst = 4;  // A
  constexpr std::uint32_t kKeys = 40;  // A..Z, 1..0, Return, Esc, Backspace, Tab
  Rig rig;
  std::vector<double> latencies;
  Clock::duration busy{};
  std::vector<Clock::time_point> pressed(kKeys);
  for (auto _ : state) {
    for (std::uint32_t k = 0; k < kKeys; ++k) {
      pressed[k] = Clock::now();
      rig.world().press(0, kFirst + k);
    }
    Clock::time_point last{};
    for (std::uint32_t k = 0; k < kKeys; ++k) {
      auto [line, read] = rig.next_line();
      benchmark::DoNotOptimize(line);
      latencies.push_back(std::chrono::duration<double, std::micro>(read - pressed[k]).count());
      last = read;
    }
    state.SetIterationTime(std::chrono::duration<double>(last - pressed[0]).count());
    busy += last - pressed[0];
    for (std::uint32_t k = 0; k < kKeys; ++k) rig.world().release(0, kFirst + k);
    std::this_thread::sleep_for(5ms);
  }
  report(state, latencies, latencies.size(), busy);
}

// The floor at the same steady rate.
void BM_FloorSteady(benchmark::State& state) {
  Floor floor;
  steady(
      state, floor, [&] { floor.press(); }, [] {});
}

BENCHMARK(BM_KeyPathSteady)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyPathSweep)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorSteady)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
