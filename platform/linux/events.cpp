// Linux has no system-wide key event taps of this kind yet; until the X11 taps exist this side
// refuses every tap, so the lock engine reports the refusal instead of pretending to lock.

#include "platform/events.hpp"

namespace platform {

namespace {

class LinuxEventSystem final : public EventSystem {
 public:
  std::unique_ptr<EventTap> create_tap(TapLocation, TapPlacement, TapOptions, EventMask,
                                       TapCallback) override {
    return nullptr;
  }
  // Nothing on Linux gates taking or watching the keyboard behind a per-application grant, and
  // there is no secure keyboard entry: the checks answer what is true here.
  bool process_trusted() override { return true; }
  bool process_trusted_with_prompt(bool) override { return true; }
  bool preflight_listen_event_access() override { return true; }
  bool request_listen_event_access() override { return true; }
  bool secure_event_input_enabled() override { return false; }
};

}  // namespace

std::shared_ptr<EventSystem> make_native_event_system() { return std::make_shared<LinuxEventSystem>(); }

}  // namespace platform
