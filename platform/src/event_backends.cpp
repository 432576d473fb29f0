// Where the application picks its key taps (the events seam). Apart from backends.cpp, and in a
// library of its own, so that only programs that take key taps link X11: the helper executable
// does not.

#include "platform/backends.hpp"
#include "platform/session.hpp"
#if LUMAREL_HAVE_X11
#include "platform/x11/events.hpp"
#endif

namespace platform::backends {

namespace {

// Decides at each call, since the session can change under a long-lived process (tests name a
// Wayland session or take the display away for a scope). Taps go to X11 outside a Wayland
// session; X11 itself refuses where the display is missing or is XWayland. Whether secure entry
// is on (screen saver, logind's lock mark) is asked of X11 in any session.
class SessionEvents final : public EventSystem {
 public:
  explicit SessionEvents(std::shared_ptr<EventSystem> x11) : x11_(std::move(x11)) {}

  std::unique_ptr<EventTap> create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                                       EventMask mask, TapCallback callback) override {
    EventSystem* taps = for_taps();
    return taps ? taps->create_tap(location, placement, options, mask, std::move(callback)) : nullptr;
  }
  bool process_trusted() override {
    EventSystem* taps = for_taps();
    return taps && taps->process_trusted();
  }
  bool process_trusted_with_prompt(bool prompt) override {
    EventSystem* taps = for_taps();
    return taps && taps->process_trusted_with_prompt(prompt);
  }
  bool preflight_listen_event_access() override {
    EventSystem* taps = for_taps();
    return taps && taps->preflight_listen_event_access();
  }
  bool request_listen_event_access() override {
    EventSystem* taps = for_taps();
    return taps && taps->request_listen_event_access();
  }
  bool secure_event_input_enabled(SecureProbe probe) override {
    return x11_ && x11_->secure_event_input_enabled(probe);
  }
  std::optional<std::string> secure_input_holder() override {
    return x11_ ? x11_->secure_input_holder() : std::nullopt;
  }
  std::optional<std::string> tap_refusal(TapOptions options) override {
    if (EventSystem* taps = for_taps()) return taps->tap_refusal(options);
    // A build without X11 has no display it could lock the keyboard on.
    return session::refusal(session::wayland_announced() ? session::Kind::Wayland : session::Kind::NoDisplay,
                            options);
  }

 private:
  EventSystem* for_taps() const { return session::wayland_announced() ? nullptr : x11_.get(); }

  const std::shared_ptr<EventSystem> x11_;
};

}  // namespace

bool has_x11() {
#if LUMAREL_HAVE_X11
  return true;
#else
  return false;
#endif
}

std::shared_ptr<EventSystem> event_system() {
#if LUMAREL_HAVE_X11
  return std::make_shared<SessionEvents>(x11::make_event_system());
#else
  return std::make_shared<SessionEvents>(nullptr);
#endif
}

}  // namespace platform::backends
