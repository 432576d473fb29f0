#include "keylock/lock_engine.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/worker.hpp"

namespace keylock::macos {

using namespace std::chrono_literals;
using platform::EventType;
using platform::TapEvent;

namespace {

constexpr auto kStartWait = 3s;
constexpr std::string_view kNoLabel = "·";
constexpr std::string_view kAnotherApp = "another app";
constexpr std::string_view kPidKey = "\"kCGSSessionSecureInputPID\"=";

constexpr std::string_view kNeedsApproval =
    "switch on Lumarel Keyboard Helper in System Settings → Privacy & Security → Input Monitoring";
// The Linux daemon is denied only when it cannot open the input devices, which root always can.
constexpr std::string_view kDevicesDenied =
    "the keyboard helper can't open the keyboards (reinstall it from the panel)";
constexpr std::string_view kOutdated = "the keyboard helper needs an update (press Update helper)";
constexpr std::string_view kNoAccessibility = "Accessibility access is not allowed";
constexpr std::string_view kSecureInput =
    "another app has secure keyboard entry on (a password field, or a terminal's Secure Keyboard "
    "Entry). Close it or switch it off, then try again";
constexpr std::string_view kTapRefused =
    "macOS refused the event tap (check Accessibility and Input Monitoring)";
constexpr std::string_view kNoSource = "could not create a run loop source";
constexpr std::string_view kTapLate = "the event tap did not start in time";
constexpr std::string_view kNoListenAccess = "Input Monitoring is not allowed";
constexpr std::string_view kListenerRefused = "macOS refused to let Lumarel watch key presses";
constexpr std::string_view kListenerLate = "the key listener did not start in time";

// Labels of codes 0 to 53; 54 and above have none of their own.
// clang-format off
constexpr std::array<std::string_view, 54> kLabels = {
    "A", "S", "D", "F", "H", "G", "Z", "X", "C", "V",      // 0-9
    "·", "B", "Q", "W", "E", "R", "Y", "T",                // 10-17
    "1", "2", "3", "4", "6", "5", "·", "9", "7", "·",      // 18-27
    "8", "0", "·", "O", "U", "·", "I", "P", "⏎", "L",      // 28-37
    "J", "·", "K", "·", "·", "·", "·", "N", "M", "·",      // 38-47
    "Tab", "space", "·", "⌫", "·", "Esc",                  // 48-53
};
// clang-format on

void diagnostic(const std::string& line) {
  // One call per line, so that lines of several threads do not interleave.
  std::fputs((line + "\n").c_str(), stderr);
}

bool is_notice(EventType type) {
  return type == EventType::TapDisabledByTimeout || type == EventType::TapDisabledByUserInput;
}

std::shared_ptr<const std::atomic<bool>> stop_flag(const std::shared_ptr<platform::WorkerShared>& shared) {
  return {shared, &shared->stop};
}

Error spawn_failure(const std::string& text) { return Error::failed(text); }

// A refused tap or permission, in the event system's own words when it has them.
Error refusal(platform::EventSystem& events, platform::TapOptions options, std::string_view fallback) {
  if (auto why = events.tap_refusal(options)) return Error::failed(std::move(*why));
  return Error::permission_denied(std::string(fallback));
}

// What both tap workers share: create the tap, hang its source on the worker's loop, report,
// run the loop until stopped, tear down. The state outlives the tap. False when it never started.
template <class State>
bool run_tap(platform::WorkerContext<Error>& ctx, platform::EventSystem& events, State& state,
             platform::TapLocation location, platform::TapOptions options, platform::EventMask mask,
             std::optional<TapEvent> (*callback)(const TapEvent&, State&), std::string_view refused,
             bool announce) {
  auto tap = events.create_tap(location, platform::TapPlacement::HeadInsert, options, mask,
                               [&state, callback](const TapEvent& e) { return callback(e, state); });
  if (!tap) {
    ctx.report_error(refusal(events, options, refused));
    return false;
  }
  state.port = tap.get();
  auto source = tap->create_run_loop_source();
  if (!source) {
    state.port = nullptr;
    tap->invalidate();
    ctx.report_error(Error::failed(std::string(kNoSource)));
    return false;
  }
  ctx.loop().add_source(source);
  tap->enable(true);
  if (announce) diagnostic("keylock: event tap on");
  ctx.report_started();
  // Tested before the loop runs: a worker that started after its caller gave up ends here at once.
  ctx.run_until_stopped();

  tap->enable(false);
  ctx.loop().remove_source(source);
  state.port = nullptr;
  tap->invalidate();
  return true;
}

void tap_worker(platform::WorkerContext<Error>& ctx, const std::shared_ptr<platform::EventSystem>& events,
                SharedEventCallback callback) {
  TapState state;
  state.callback = std::move(callback);
  state.stop = stop_flag(ctx.shared());
  if (!run_tap<TapState>(ctx, *events, state, platform::TapLocation::Hid, platform::TapOptions::Default,
                         kTapMask, &tap_callback, kTapRefused, true)) {
    return;
  }
  const auto count = state.swallowed.load();
  state.callback.reset();
  diagnostic("keylock: event tap off, " + std::to_string(count) + " key presses dropped");
}

void monitor_worker(platform::WorkerContext<Error>& ctx, const std::shared_ptr<platform::EventSystem>& events,
                    SharedCleaningCallback callback) {
  MonitorState state;
  state.callback = std::move(callback);
  state.stop = stop_flag(ctx.shared());
  run_tap<MonitorState>(ctx, *events, state, platform::TapLocation::Session, platform::TapOptions::ListenOnly,
                        kMonitorMask, &monitor_callback, kListenerRefused, false);
}

}  // namespace

std::string_view key_label(std::int64_t key_code) {
  if (key_code < 0 || key_code >= static_cast<std::int64_t>(kLabels.size())) return kNoLabel;
  return kLabels[static_cast<std::size_t>(key_code)];
}

std::optional<TapEvent> tap_callback(const TapEvent& event, TapState& state) {
  // Released: events still queued for the tap go through and call nobody.
  if (state.stop && state.stop->load()) return event;
  // The tap has let the keyboard go for the screen locker: the lock ends as on the chord.
  if (event.type == EventType::SessionLocking) {
    call_owner(state.callback, Event::escape());
    return event;
  }
  if (is_notice(event.type)) {
    if (auto* port = state.port.load()) port->enable(true);
    return event;
  }
  if (event.type == EventType::KeyUp || event.type == EventType::FlagsChanged) return std::nullopt;
  if (event.type != EventType::KeyDown) return event;

  state.swallowed.fetch_add(1);
  // The chord comes before the repeat test, so a held chord asks again on every repeat.
  if (event.key_code == kEscapeKeyCode && (event.flags & kEscapeFlags) == kEscapeFlags) {
    call_owner(state.callback, Event::escape());
  } else if (!event.autorepeat) {
    call_owner(state.callback, Event::key(std::string(key_label(event.key_code))));
  }
  return std::nullopt;
}

std::optional<TapEvent> monitor_callback(const TapEvent& event, MonitorState& state) {
  if (state.stop && state.stop->load()) return event;
  if (is_notice(event.type)) {
    if (auto* port = state.port.load()) port->enable(true);
    return event;
  }
  detect::Edge edge;
  if (event.type == EventType::KeyUp) {
    edge = detect::Edge::Up;
  } else if (event.type == EventType::KeyDown && !event.autorepeat) {
    edge = detect::Edge::Down;
  } else {
    return event;
  }
  bool detected;
  {
    std::lock_guard g(state.detector_mutex);
    detected =
        state.detector.push(platform::clock()->now(), edge, static_cast<std::uint32_t>(event.key_code));
  }
  if (detected) call_owner(state.callback);
  return event;
}

HelperState helper_state(const mac_helper::HelperStatus& status) {
  using Kind = mac_helper::HelperStatus::Kind;
  switch (status.kind) {
    case Kind::Missing:
      return HelperState::Missing;
    case Kind::NeedsApproval:
      return HelperState::NeedsApproval;
    case Kind::Outdated:
      return HelperState::Outdated;
    case Kind::Ready:
      break;
  }
  return HelperState::Ready;
}

Result<Lock> engage(const std::vector<std::string>& ids, SharedEventCallback callback) {
  const auto status = mac_helper::status_with(false);
  switch (helper_state(status)) {
    case HelperState::Ready: {
      std::vector<std::string> wanted;
      for (const auto& id : ids) {
        if (id != "all") wanted.push_back(id);
      }
      auto helper = mac_helper::lock(wanted, std::move(callback));
      if (!helper) return platform::unexpected(helper.error());
      return Lock::helper_form(std::move(*helper));
    }
    case HelperState::NeedsApproval:
      // Only the launchd form has a switch in the system's settings.
      return platform::unexpected(Error::permission_denied(
          std::string(platform::paths()->job_plist.empty() ? kDevicesDenied : kNeedsApproval)));
    case HelperState::Outdated:
      return platform::unexpected(Error::failed(std::string(kOutdated)));
    case HelperState::Missing:
    case HelperState::NotNeeded:
      break;
  }

  // No helper: the application's own tap, which takes every keyboard whatever the ids.
  auto events = platform::event_system();
  if (!events->process_trusted())
    return platform::unexpected(refusal(*events, platform::TapOptions::Default, kNoAccessibility));
  // The lock takes the keyboard next anyway: a probe that takes it for a moment disturbs no one.
  if (events->secure_event_input_enabled(platform::SecureProbe::Thorough)) {
    auto why = events->tap_refusal(platform::TapOptions::Default);
    return platform::unexpected(Error::failed(why.value_or(std::string(kSecureInput))));
  }
  auto worker = platform::start_worker<Error>(
      "keylock-tap", kStartWait, Error::failed(std::string(kTapLate)), spawn_failure,
      [events, callback = std::move(callback)](platform::WorkerContext<Error>& ctx) mutable {
        tap_worker(ctx, events, std::move(callback));
      });
  if (!worker) return platform::unexpected(worker.error());
  return Lock::tap_form(std::move(*worker));
}

Result<Monitor> monitor(SharedCleaningCallback callback) {
  // The daemon's refusal is not shown: the application's own listener may still do.
  if (auto helper = mac_helper::watch(callback)) {
    auto alive = (*helper)->alive();
    return Monitor::helper_form(std::move(*helper), std::move(alive));
  }
  auto events = platform::event_system();
  if (!events->preflight_listen_event_access()) {
    return platform::unexpected(refusal(*events, platform::TapOptions::ListenOnly, kNoListenAccess));
  }
  auto worker = platform::start_worker<Error>(
      "keylock-monitor", kStartWait, Error::failed(std::string(kListenerLate)), spawn_failure,
      [events, callback = std::move(callback)](platform::WorkerContext<Error>& ctx) mutable {
        monitor_worker(ctx, events, std::move(callback));
      });
  if (!worker) return platform::unexpected(worker.error());
  return Monitor::tap_form(std::move(*worker));
}

SystemState snapshot(bool check_user_side) {
  const auto status = mac_helper::status_with(check_user_side);
  SystemState out;
  out.permissions.helper = helper_state(status);
  // Without a ready helper the application can offer only every keyboard at once.
  if (out.permissions.helper == HelperState::Ready && !status.keyboards.empty()) {
    out.keyboards = status.keyboards;
  } else {
    out.keyboards = {Keyboard::all()};
  }
  auto events = platform::event_system();
  out.permissions.accessibility = events->process_trusted() ? Access::Granted : Access::Denied;
  out.permissions.input_monitoring =
      events->preflight_listen_event_access() ? Access::Granted : Access::Denied;
  // Whether this session can lock the keyboard at all: by the application's own lock, or by the
  // helper.
  const bool can_lock =
      out.permissions.helper == HelperState::Ready || out.permissions.accessibility == Access::Granted;
  out.permissions.input_devices = can_lock ? Access::Granted : Access::Denied;
  return out;
}

std::optional<std::string> secure_input_pid(std::string_view ioreg_output) {
  const std::string text = platform::text::utf8_lossy(ioreg_output);
  auto at = text.find(kPidKey);
  if (at == std::string::npos) return std::nullopt;
  std::size_t begin = at + kPidKey.size();
  std::size_t end = begin;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == begin) return std::nullopt;
  return text.substr(begin, end - begin);
}

std::string holder_name(std::string_view ps_output) {
  const std::string text = platform::text::utf8_lossy(ps_output);
  std::string_view name = platform::text::trim(text);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  return name.empty() ? std::string(kAnotherApp) : std::string(name);
}

std::optional<std::string> secure_input_holder() {
  auto events = platform::event_system();
  // Read in the background too: probing thoroughly there would disturb whoever has the focus.
  const auto probe =
      platform::secure_input_shown() ? platform::SecureProbe::Thorough : platform::SecureProbe::Quiet;
  if (!events->secure_event_input_enabled(probe)) return std::nullopt;
  if (auto holder = events->secure_input_holder()) return holder;
  const auto p = platform::paths();
  auto ioreg = platform::run_process(p->ioreg, {"-l", "-w", "0", "-d", "1"});
  if (!ioreg) return std::nullopt;
  auto pid = secure_input_pid(ioreg->out);
  if (!pid) return std::string(kAnotherApp);
  // Only digits reach ps, as one argument.
  auto ps = platform::run_process(p->ps, {"-p", *pid, "-o", "comm="});
  if (!ps) return std::nullopt;
  return holder_name(ps->out);
}

void request_permissions() {
  auto events = platform::event_system();
  (void)events->process_trusted_with_prompt(true);
  (void)events->request_listen_event_access();
}

}  // namespace keylock::macos
