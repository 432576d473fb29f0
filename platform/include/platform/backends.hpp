#pragma once
// Which backend serves each seam in this process: platform/src/backends.cpp chooses, among the
// backends this build has (one CMake target and option each, platform/CMakeLists.txt), and
// platform/src/event_backends.cpp chooses the key taps (library lumarel_platform_events, which
// the helper executable does not link). Each seam's process-wide value (event_system(),
// hid::current(), admin::current(), ...) starts with what these return; tests install their
// own in its place.

#include <memory>

#include "platform/admin.hpp"
#include "platform/events.hpp"
#include "platform/hid.hpp"
#include "platform/login.hpp"
#include "platform/service.hpp"

namespace platform::backends {

// Key taps for the session at each call: X11 where the build has it and the session is not
// Wayland; otherwise a form that refuses every tap in the session's own words. In
// lumarel_platform_events.
std::shared_ptr<EventSystem> event_system();
// The keyboards: the kernel's event devices (evdev).
std::shared_ptr<hid::Hid> hid();
// The password prompt: polkit's pkexec.
std::shared_ptr<admin::Prompt> admin_prompt();
// The helper's system service: a systemd unit.
std::shared_ptr<service::Manager> service_manager();
// The user at the seat: logind, else the console's owner.
std::shared_ptr<login::Seats> seats();

// Whether this build has the X11 backend. In lumarel_platform_events.
bool has_x11();

}  // namespace platform::backends
