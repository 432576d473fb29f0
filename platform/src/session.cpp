/*
 * Decides from the environment whether a Wayland session is announced, and maps a session kind and
 * tap mode to the message shown when keyboard locking or watching cannot work there.
 */
#include "platform/session.hpp"

#include <cstdlib>
#include <string_view>

namespace platform::session {

namespace {

constexpr std::string_view kWaylandLock =
    "On Wayland the keyboard can only be locked by the keyboard helper. Install it from the panel.";
constexpr std::string_view kWaylandWatch =
    "On Wayland cleaning can only be detected by the keyboard helper. Install it from the panel.";
constexpr std::string_view kNoDisplayLock =
    "There is no X display to lock the keyboard on. Start Lumarel in your desktop session, or install "
    "the keyboard helper from the panel.";
constexpr std::string_view kNoDisplayWatch =
    "There is no X display to watch the keys on. Start Lumarel in your desktop session, or install the "
    "keyboard helper from the panel.";

}  // namespace

bool wayland_announced() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // Either a non-empty display variable or a session type of exactly wayland is enough.
  return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

std::optional<std::string> refusal(Kind kind, TapOptions options) {
  // Any option other than ListenOnly counts as locking; an X11 session gets no refusal.
  const bool listen = options == TapOptions::ListenOnly;
  switch (kind) {
    case Kind::Wayland:
      return std::string(listen ? kWaylandWatch : kWaylandLock);
    case Kind::NoDisplay:
      return std::string(listen ? kNoDisplayWatch : kNoDisplayLock);
    case Kind::X11:
      break;
  }
  return std::nullopt;
}

}  // namespace platform::session
