/*
 * Spots keyboard cleaning from key edges. push keeps the keys held down, each stamped when first
 * pressed, and the presses of a recent window. It returns true, emptying both, once enough keys
 * are held together or enough distinct keys were pressed recently; a rollover edge returns true at
 * once.
 */
#include "keylock/detect.hpp"

#include <algorithm>

namespace keylock::detect {

namespace {

// An entry's age; one stamped after now counts as new.
platform::Nanos age(platform::Instant now, platform::Instant then) {
  return now > then ? now - then : platform::Nanos::zero();
}

}  // namespace

void Detector::clear() {
  recent_.clear();
  held_.clear();
}

// Sorts a copy of the recent keys and counts the unique runs, so repeated presses of one key count
// once.
std::size_t Detector::distinct_recent() const {
  std::vector<std::uint32_t> keys;
  keys.reserve(recent_.size());
  for (const auto& entry : recent_) keys.push_back(entry.second);
  std::sort(keys.begin(), keys.end());
  return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

bool Detector::push(platform::Instant now, Edge edge, std::uint32_t key) {
  std::erase_if(held_, [&](const auto& h) { return age(now, h.second) > kHeldWindow; });

  switch (edge) {
    case Edge::Up:
      std::erase_if(held_, [&](const auto& h) { return h.first == key; });
      return false;
    case Edge::Rollover:
      clear();
      return true;
    case Edge::Down:
      break;
  }

  // A key already held keeps its first stamp, so it still expires after kHeldWindow while
  // repeating.
  if (std::none_of(held_.begin(), held_.end(), [&](const auto& h) { return h.first == key; })) {
    held_.emplace_back(key, now);
  }
  recent_.emplace_back(now, key);
  while (!recent_.empty() && age(now, recent_.front().first) > kRecentWindow) recent_.pop_front();

  if (held_.size() >= kHeldThreshold || distinct_recent() >= kDistinctThreshold) {
    clear();
    return true;
  }
  return false;
}

}  // namespace keylock::detect
