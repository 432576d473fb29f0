/*
 * Table-driven tests of the key-burst detector. Each scenario feeds timed down, up or rollover
 * edges into a fresh Detector, checks what push returns at every step, then checks how many
 * entries its held and recent sets keep. The scenarios probe the 1.5 s held window and the 0.5 s
 * recent window right at their edges. Two further tests check that a detection needs new key
 * presses and how distinct keys are counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keylock/detect.hpp"

namespace keylock::detect {
namespace {

using namespace std::chrono_literals;
using platform::Instant;
using platform::Nanos;

// Every step time is an offset from this instant, so each pushed time is at least 100 s past the
// clock's zero.
const Instant t0 = Instant{} + 100s;

struct Step {
  Nanos at;  // since t0
  Edge edge;
  std::uint32_t key;
  bool expected;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  std::size_t held_after = 0, recent_after = 0;  // checked after the last step
};

// n presses (down and up) of different keys, `gap` apart.
std::vector<Step> presses(int n, Nanos gap, int detect_at = -1) {
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) {
    // Key codes start at 4, and the up comes 1 ms after its down. With the default detect_at of
    // -1, no step expects a detection; presses(9, 50ms, 8) expects one only at the ninth down, at
    // 400 ms.
    steps.push_back({gap * i, Edge::Down, static_cast<std::uint32_t>(i + 4), i == detect_at});
    steps.push_back({gap * i + 1ms, Edge::Up, static_cast<std::uint32_t>(i + 4), false});
  }
  return steps;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> s;
  s.push_back({"four keys held within 1.5 s",
               {{0ms, Edge::Down, 1, false},
                {400ms, Edge::Down, 2, false},
                {800ms, Edge::Down, 3, false},
                {1200ms, Edge::Down, 4, true}},
               0,
               0});
  // The expected sizes of 1 and 1 show that the three entries from 0 ms were dropped from both
  // sets by the time key 4 came at 1600 ms.
  s.push_back({"three held, 1.6 s later a fourth: the three are forgotten",
               {{0ms, Edge::Down, 1, false},
                {0ms, Edge::Down, 2, false},
                {0ms, Edge::Down, 3, false},
                {1600ms, Edge::Down, 4, false}},
               1,
               1});
  {
    Scenario same{"one key pressed 20 times within 0.5 s", {}, 0, 20};
    for (int i = 0; i < 20; ++i) {
      same.steps.push_back({20ms * i, Edge::Down, 7, false});
      same.steps.push_back({20ms * i + 5ms, Edge::Up, 7, false});
    }
    s.push_back(same);
  }
  s.push_back({"nine different keys within 0.5 s", presses(9, 50ms, 8), 0, 0});
  // The last down is at 800 ms, so the 0.5 s window keeps the downs from 300 to 800 ms: six
  // entries. No key is held, since every key went up again.
  s.push_back({"nine different keys 0.1 s apart", presses(9, 100ms), 0, 6});
  s.push_back({"rollover on an empty detector", {{0ms, Edge::Rollover, 0, true}}, 0, 0});
  s.push_back({"key up of a key never pressed", {{0ms, Edge::Up, 9, false}}, 0, 0});
  s.push_back({"key up of a forgotten key", {{0ms, Edge::Down, 1, false}, {2s, Edge::Up, 1, false}}, 0, 1});
  s.push_back({"a key held past 1.5 s no longer counts",
               {{0ms, Edge::Down, 1, false},
                {1000ms, Edge::Down, 2, false},
                {1100ms, Edge::Down, 3, false},
                {1600ms, Edge::Down, 4, false}},
               3,
               2});
  {
    // Eight keys at t0, the ninth exactly 0.5 s later: all nine are in the window.
    auto steps = presses(8, 0ms);
    // presses(8, 0ms) puts eight downs at t0, so this ninth key exactly 500 ms later is expected
    // to trigger.
    steps.push_back({500ms, Edge::Down, 99, true});
    s.push_back({"recent entry exactly 0.5 s old counts", steps, 0, 0});
  }
  {
    auto steps = presses(8, 0ms);
    steps.push_back({500ms + 1ns, Edge::Down, 99, false});
    s.push_back({"recent entry 0.5 s and 1 ns old does not", steps, 1, 1});
  }
  s.push_back({"held entry exactly 1.5 s old counts",
               {{0ms, Edge::Down, 1, false},
                {0ms, Edge::Down, 2, false},
                {0ms, Edge::Down, 3, false},
                {1500ms, Edge::Down, 4, true}},
               0,
               0});
  s.push_back({"held entry 1.5 s and 1 ns old does not",
               {{0ms, Edge::Down, 1, false},
                {0ms, Edge::Down, 2, false},
                {0ms, Edge::Down, 3, false},
                {1500ms + 1ns, Edge::Down, 4, false}},
               1,
               1});
  // Key 1 pressed again at 1400 ms keeps its held time of 0. At 1500 ms + 1 ns it ages out along
  // with keys 2 and 3, leaving only key 4 held. Recent keeps two entries: the 1400 ms press and
  // key 4.
  s.push_back({"a held key pressed again keeps its first time",
               {{0ms, Edge::Down, 1, false},
                {0ms, Edge::Down, 2, false},
                {0ms, Edge::Down, 3, false},
                {1400ms, Edge::Down, 1, false},
                {1500ms + 1ns, Edge::Down, 4, false}},
               1,
               2});
  s.push_back({"a time before the last one counts as age zero",
               {{1s, Edge::Down, 1, false},
                {1s, Edge::Down, 2, false},
                {1s, Edge::Down, 3, false},
                {0s, Edge::Down, 4, true}},
               0,
               0});
  return s;
}

TEST(Detector, Scenarios) {
  for (const auto& scenario : scenarios()) {
    // Names the failing scenario in every message, since all scenarios share this one test.
    SCOPED_TRACE(scenario.name);
    Detector d;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const auto& step = scenario.steps[i];
      EXPECT_EQ(d.push(t0 + step.at, step.edge, step.key), step.expected) << "step " << i;
    }
    EXPECT_EQ(d.held().size(), scenario.held_after);
    EXPECT_EQ(d.recent().size(), scenario.recent_after);
  }
}

TEST(Detector, DetectionNeedsFreshEvidence) {
  Detector d;
  for (std::uint32_t k = 1; k <= 3; ++k) EXPECT_FALSE(d.push(t0, Edge::Down, k));
  EXPECT_TRUE(d.push(t0, Edge::Down, 4));
  // The same keys, still physically down, report nothing new until four more go down.
  EXPECT_FALSE(d.push(t0 + 1ms, Edge::Down, 5));
  EXPECT_FALSE(d.push(t0 + 2ms, Edge::Down, 6));
  EXPECT_FALSE(d.push(t0 + 3ms, Edge::Down, 7));
  EXPECT_TRUE(d.push(t0 + 4ms, Edge::Down, 8));
}

TEST(Detector, DistinctRecentCountsDifferentKeys) {
  Detector d;
  for (std::uint32_t k : {5u, 3u, 5u, 9u, 3u}) {
    d.push(t0, Edge::Down, k);
    d.push(t0, Edge::Up, k);
  }
  // Ten pushes left five recent entries, one per down: the three distinct keys are 5, 3 and 9.
  EXPECT_EQ(d.distinct_recent(), 3u);
  EXPECT_EQ(d.recent().size(), 5u);
}

}  // namespace
}  // namespace keylock::detect
