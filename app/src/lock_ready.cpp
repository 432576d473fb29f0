#include "lock_ready.hpp"

#include <algorithm>
#include <mutex>

#include "platform/events.hpp"
#include "system.hpp"

namespace lumarel_lib {

namespace {

using webshell::Json;

std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The permissions' part of the rule; each reason says what would let a lock start.
std::optional<std::string> permission_refusal(const Json& p) {
  const auto granted = p.find("allGranted");
  if (granted != p.end() && granted->is_boolean() && granted->get<bool>()) return std::nullopt;
  const std::string helper = text_of(p, "helper");
  if (helper == "needs-approval") return "The keyboard helper cannot read the keyboards.";
  if (helper == "outdated") return "The keyboard helper is out of date. Update it from the panel.";
  if (text_of(p, "inputDevices") == "denied") {
    // The system's own words where it has them (a Wayland session, no X display).
    if (auto why = platform::event_system()->tap_refusal(platform::TapOptions::Default)) return why;
    return "Only the keyboard helper can lock the keyboard here. Install it from the panel.";
  }
  if (const std::string holder = text_of(p, "secureInputHolder"); !holder.empty())
    return holder + " holds the keyboard.";
  return "Finish the setup in the panel to lock.";
}

// The keyboards' part: one entry standing for every keyboard, or a chosen one still there.
std::optional<std::string> keyboard_refusal(const Json& keyboards, const std::vector<std::string>& chosen) {
  if (!keyboards.is_array()) return std::nullopt;
  for (const auto& k : keyboards) {
    if (!k.is_object()) continue;
    if (text_of(k, "kind") == "all") return std::nullopt;
    if (std::find(chosen.begin(), chosen.end(), text_of(k, "id")) != chosen.end()) return std::nullopt;
  }
  return "Choose a keyboard to lock in the panel.";
}

}  // namespace

std::optional<std::string> lock_refusal(const webshell::App& app,
                                        const std::vector<std::string>& device_ids) {
  std::string report;
  {
    const auto watch = system_watch(app);
    std::lock_guard guard(watch->mutex);
    report = watch->last_report;
  }
  if (report.empty()) return std::nullopt;
  const Json sys = Json::parse(report, nullptr, false);
  if (!sys.is_object() || !sys.contains("permissions") || !sys["permissions"].is_object())
    return std::nullopt;
  if (auto why = permission_refusal(sys["permissions"])) return why;
  return keyboard_refusal(sys.value("keyboards", Json()), device_ids);
}

}  // namespace lumarel_lib
