/*
 * Decides whether a page may make a call. Names without the "shell:" prefix go straight to the
 * application. Prefixed names are looked up without the prefix in the command table, then checked
 * against the rule's origin requirement and its window patterns. route adds a handler lookup
 * supplied by the caller and folds every result into one CallOutcome.
 */
#include "context/permissions.hpp"

#include "context/serve.hpp"
#include "platform/text.hpp"

namespace lumarel_lib {

WindowPattern::WindowPattern(std::string_view text) : text_(text) {}

bool WindowPattern::matches(std::string_view label) const { return platform::text::glob_match(text_, label); }

bool is_local_origin(std::string_view url) {
  if (url.substr(0, APP_ORIGIN.size()) != APP_ORIGIN) return false;
  std::string_view rest = url.substr(APP_ORIGIN.size());
  // "lumarel://localhost.example/" or "lumarel://localhost:81/" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string refusal_message(std::string_view name) {
  return std::string(name) + " not allowed: no permission of this window grants it";
}

std::string not_found_message(std::string_view name) { return "command " + std::string(name) + " not found"; }

PermissionAuthority::PermissionAuthority(std::span<const Manifest> manifests,
                                         std::map<std::string, CommandRule, std::less<>> table)
    : manifests_(manifests), table_(std::move(table)) {}

platform::Expected<CallRoute, std::string> PermissionAuthority::check(const PageCall& call) const {
  // Anything without the prefix, including an empty name, is routed to the application unchecked.
  if (call.name.substr(0, SHELL_COMMAND_PREFIX.size()) != SHELL_COMMAND_PREFIX) {
    return CallRoute{CommandKind::application, std::string(call.name)};
  }
  std::string_view command = call.name.substr(SHELL_COMMAND_PREFIX.size());
  // The table's std::less<> comparator lets the string_view be looked up without building a
  // string.
  auto it = table_.find(command);
  // An unknown command, a local-only rule called from another origin and a label matching no
  // pattern all give the same refusal, which names the call with its prefix.
  if (it == table_.end()) return platform::unexpected(refusal_message(call.name));
  const CommandRule& rule = it->second;
  if (rule.local_only && !is_local_origin(call.origin)) {
    return platform::unexpected(refusal_message(call.name));
  }
  // The first matching pattern admits the call, and an empty window list refuses every caller.
  for (const WindowPattern& w : rule.windows) {
    if (w.matches(call.window_label)) return CallRoute{CommandKind::shell, std::string(command)};
  }
  return platform::unexpected(refusal_message(call.name));
}

CallOutcome PermissionAuthority::route(const PageCall& call,
                                       const std::function<bool(const CallRoute&)>& has_handler) const {
  auto checked = check(call);
  // A refused call carries an empty route. A not-found call keeps the admitted route, so the
  // caller still sees which command had no handler.
  if (!checked) return CallOutcome{CallOutcome::Kind::refused, {}, checked.error()};
  if (!has_handler(*checked)) {
    return CallOutcome{CallOutcome::Kind::not_found, std::move(*checked), not_found_message(call.name)};
  }
  return CallOutcome{CallOutcome::Kind::run, std::move(*checked), {}};
}

}  // namespace lumarel_lib
