#pragma once
// Tells a cloth wiping the keyboard from typing, from a stream of key edges: many keys held at
// once, many different keys within a moment, or a rollover report.

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "platform/clock.hpp"

namespace keylock::detect {

enum class Edge : std::uint8_t { Down = 0, Up = 1, Rollover = 2 };

class Detector {
 public:
  static constexpr platform::Nanos kHeldWindow = std::chrono::milliseconds(1500);
  static constexpr platform::Nanos kRecentWindow = std::chrono::milliseconds(500);
  static constexpr std::size_t kHeldThreshold = 4;
  static constexpr std::size_t kDistinctThreshold = 9;

  // Feeds one edge at time now; true when cleaning is detected (both collections then empty).
  bool push(platform::Instant now, Edge edge, std::uint32_t key);
  // The number of different keys among the recent key downs.
  std::size_t distinct_recent() const;

  const std::deque<std::pair<platform::Instant, std::uint32_t>>& recent() const { return recent_; }
  const std::vector<std::pair<std::uint32_t, platform::Instant>>& held() const { return held_; }

 private:
  void clear();

  std::deque<std::pair<platform::Instant, std::uint32_t>> recent_;
  std::vector<std::pair<std::uint32_t, platform::Instant>> held_;
};

}  // namespace keylock::detect
