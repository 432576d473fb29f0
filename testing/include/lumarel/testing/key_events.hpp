#pragma once
// What a lock reports, as the keyboard lock library's tests record and print it.

#include <memory>
#include <ostream>
#include <string>

#include "keylock/lib.hpp"
#include "lumarel/testing/wait.hpp"

namespace keylock {
// A failed comparison names the keys instead of dumping bytes.
inline void PrintTo(const Event& e, std::ostream* os) {
  *os << (e.kind == Event::Kind::Escape ? std::string("Escape") : "Key(" + e.label + ")");
}
}  // namespace keylock

namespace lumarel::testing {

using EventRecorder = Recorder<keylock::Event>;

// A lock's callback that records into r.
inline keylock::SharedEventCallback recording(EventRecorder& r) {
  return std::make_shared<const keylock::EventCallback>(r.callback());
}

}  // namespace lumarel::testing
