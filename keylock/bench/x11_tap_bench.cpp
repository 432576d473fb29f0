// The path of a key through the library's own X11 event tap: from a key event entering a private
// X server (Xvfb, through XTest) to the lock owner's callback, with keylock::engage holding the
// keyboard grab. For comparison, the same key reaching a plain X client that holds the focus,
// with no lock: the difference is what the tap adds.
//
// Reported per benchmark: key events per second through the tap (presses and releases), and the
// latency per key (the benchmark's time per iteration, measured by hand).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "keylock/lib.hpp"
#include "platform/paths.hpp"
#include "../../platform/tests/x11_fixture.hpp"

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

  // Owner's callbacks so far, and when the last one came.
  std::atomic<std::uint64_t> seen{0};
  std::atomic<Clock::rep> last{0};

  keylock::Lock engage() {
    auto lock = keylock::engage({}, [this](const keylock::Event&) {
      last = Clock::now().time_since_epoch().count();
      seen.fetch_add(1, std::memory_order_release);
    });
    if (!lock) throw std::runtime_error(lock.error().display());
    return std::move(*lock);
  }

  void wait_seen(std::uint64_t n) const {
    while (seen.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }

 private:
  x11_test::XServer server_;
  std::filesystem::path root_;
  Display* typist_ = nullptr;
  KeyCode key_ = 0;
};

Rig* g_rig = nullptr;

// Bursts of 64 presses and releases, each burst waited for at the owner's callback.
void BM_TapThroughput(benchmark::State& state) {
  Rig& rig = *g_rig;
  auto lock = rig.engage();
  constexpr int kBurst = 64;
  for (auto _ : state) {
    const auto target = rig.seen.load() + kBurst;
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

// One key at a time, from its press entering the server to the owner's callback.
void BM_TapLatency(benchmark::State& state) {
  Rig& rig = *g_rig;
  auto lock = rig.engage();
  for (auto _ : state) {
    const auto target = rig.seen.load() + 1;
    const auto start = Clock::now();
    rig.type(true);
    rig.wait_seen(target);
    const auto end = Clock::time_point(Clock::duration(rig.last.load()));
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    rig.type(false);
  }
}
BENCHMARK(BM_TapLatency)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same press reaching a plain client with the focus, no lock: the baseline.
void BM_FocusedClientLatency(benchmark::State& state) {
  Rig& rig = *g_rig;
  x11_test::FocusClient focus;
  for (auto _ : state) {
    const auto start = Clock::now();
    rig.type(true);
    focus.next_press();
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    rig.type(false);
  }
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
