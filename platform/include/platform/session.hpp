#pragma once
// The kind of desktop session this process runs in, and the words for a keyboard lock or key
// watch that the session refuses. What the environment announces is read here; whether an X
// server is there, and whether it is XWayland, only an X connection can tell (platform/x11/).

#include <optional>
#include <string>

#include "platform/events.hpp"

namespace platform::session {

enum class Kind { X11, Wayland, NoDisplay };

// The environment names a Wayland session: WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland.
bool wayland_announced();

// Why taps of these options cannot be had in a session of this kind, for the user; nothing for
// an X11 session, where only the X server can say.
std::optional<std::string> refusal(Kind kind, TapOptions options);

}  // namespace platform::session
