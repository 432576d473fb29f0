#pragma once
// The X11 backend of the event seam (platform/x11/): key taps by keyboard grab and XInput 2 raw
// events. It refuses by itself where the display is missing or is XWayland.

#include <memory>

#include "platform/events.hpp"

namespace platform::x11 {

std::shared_ptr<EventSystem> make_event_system();

}  // namespace platform::x11
