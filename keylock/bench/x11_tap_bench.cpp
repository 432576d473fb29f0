// The path of a key through the library's own X11 event tap: from a key event entering a private
// X server (Xvfb, through XTest) to the lock owner's callback, with keylock::engage holding the
// keyboard grab. For comparison, the same key reaching a plain X client that holds the focus,
// with no lock: the difference is what the tap adds. Both sides wait the same way: a thread
// blocked on its X connection takes the key and hands it to the waiting benchmark thread through
// a condition variable (the tap's worker calling the owner; a reader thread of the plain client).
//
// Reported per benchmark: key events per second through the tap (presses and releases), and the
// latency per key (the benchmark's time per iteration, measured by hand).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "keylock/lib.hpp"
#include "lumarel/testing/x11.hpp"
#include "platform/paths.hpp"

#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;

// A private X server, an XTest connection that types, and helper paths under an empty root so
// that no keyboard helper answers and engage uses the tap.
class Rig {
 public:
  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumarel-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    platform::set_paths(platform::Paths{}.under(root_.string()));
    typist_ = XOpenDisplay(nullptr);
    if (!typist_) throw std::runtime_error("no display");
    key_ = XKeysymToKeycode(typist_, XK_a);
  }
  ~Rig() {
    XCloseDisplay(typist_);
    std::filesystem::remove_all(root_);
  }

  void type(bool press) {
    XTestFakeKeyEvent(typist_, key_, press ? True : False, CurrentTime);
    XFlush(typist_);
  }

  keylock::Lock engage() {
    auto lock = keylock::engage({}, [this](const keylock::Event&) { arrived(); });
    if (!lock) throw std::runtime_error(lock.error().display());
    return std::move(*lock);
  }

  // A key reached its receiver: counted, stamped, and the waiting thread woken.
  void arrived() {
    const auto now = Clock::now();
    std::lock_guard g(mutex_);
    last_ = now;
    ++seen_;
    cv_.notify_all();
  }
  std::uint64_t seen() {
    std::lock_guard g(mutex_);
    return seen_;
  }
  // Blocks until n keys arrived; returns when the last one did.
  Clock::time_point wait_seen(std::uint64_t n) {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [&] { return seen_ >= n; });
    return last_;
  }

 private:
  lumarel::testing::x11::XServer server_;
  std::filesystem::path root_;
  Display* typist_ = nullptr;
  KeyCode key_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t seen_ = 0;
  Clock::time_point last_;
};

Rig* g_rig = nullptr;

// Bursts of 64 presses and releases, each burst waited for at the owner's callback.
void BM_TapThroughput(benchmark::State& state) {
  Rig& rig = *g_rig;
  auto lock = rig.engage();
  constexpr int kBurst = 64;
  for (auto _ : state) {
    const auto target = rig.seen() + kBurst;
    for (int i = 0; i < kBurst; ++i) {
      rig.type(true);
      rig.type(false);
    }
    rig.wait_seen(target);
  }
  state.SetItemsProcessed(state.iterations() * kBurst * 2);
  state.SetLabel("items = X key events (press and release)");
}
BENCHMARK(BM_TapThroughput)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each iteration: one press, timed until the rig has seen it, then its release.
void time_single_presses(benchmark::State& state, Rig& rig) {
  for (auto _ : state) {
    const auto target = rig.seen() + 1;
    const auto start = Clock::now();
    rig.type(true);
    const auto end = rig.wait_seen(target);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    rig.type(false);
  }
}

// One key at a time, from its press entering the server to the owner's callback.
void BM_TapLatency(benchmark::State& state) {
  Rig& rig = *g_rig;
  auto lock = rig.engage();
  time_single_presses(state, rig);
}
BENCHMARK(BM_TapLatency)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same press reaching a plain client with the focus, no lock: the baseline.
void BM_FocusedClientLatency(benchmark::State& state) {
  Rig& rig = *g_rig;
  lumarel::testing::x11::FocusClient focus;
  // The client's reader: blocked on its connection, it hands each press on as the tap does.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      focus.next_press();
      rig.arrived();
    }
  });
  time_single_presses(state, rig);
  // One more press lets the reader see that it is done.
  done = true;
  rig.type(true);
  rig.type(false);
  reader.join();
}
BENCHMARK(BM_FocusedClientLatency)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_rig = new Rig;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_rig;
  return 0;
}
