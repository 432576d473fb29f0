#pragma once
// Which page may call which of the shell's own commands.
//
// Page calls arrive by name. Names that begin with "shell:" are the shell's own commands (and
// its plugins'), written "shell:<family>|<command>", e.g. "shell:window|start_dragging"; they
// pass the check below. Every other name is an application command: never checked, and
// answered "not found" when no handler takes it.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace lumarel_lib {

inline constexpr std::string_view SHELL_COMMAND_PREFIX = "shell:";

// `*` stands for any run of characters, everything else for itself.
class WindowPattern {
 public:
  explicit WindowPattern(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// True when `url` belongs to the application's own origin (the embedded pages).
bool is_local_origin(std::string_view url);

// One permission of a manifest: allows or denies exactly one command.
struct Permission {
  std::string_view identifier;  // "allow-set-title"
  std::string_view command;     // "set_title"
  bool allow = true;
};

// The permission manifest of one family of shell commands ("window", "updater", ...).
struct Manifest {
  std::string_view name;  // "core:window", "updater"
  std::span<const Permission> permissions;
  std::span<const std::string_view>
      default_set;  // permission identifiers, or other sets ("core:app:default")
};

// One entry of the allowed-command table, keyed by "<family>|<command>".
struct CommandRule {
  bool local_only = true;
  std::vector<WindowPattern> windows;
};

// A call as the shell sees it; label and origin come from the calling webview.
struct PageCall {
  std::string_view name;          // as the page sent it: "start_lock", "shell:event|listen"
  std::string_view window_label;  // "main", "island-0", ...
  std::string_view origin;        // URL of the calling page
};

enum class CommandKind { application, shell };

// Where an admitted call goes: the application's handler or the shell's, by `command`
// ("start_lock", or "event|listen" without the prefix).
struct CallRoute {
  CommandKind kind = CommandKind::application;
  std::string command;
};

struct CallOutcome {
  enum class Kind { run, refused, not_found };
  Kind kind = Kind::run;
  CallRoute route;
  std::string error;  // the refusal or not-found message
};

std::string refusal_message(std::string_view name);
std::string not_found_message(std::string_view name);

class PermissionAuthority {
 public:
  PermissionAuthority(std::span<const Manifest> manifests,
                      std::map<std::string, CommandRule, std::less<>> table);

  // Steps one and two: application commands pass unchecked; a shell command passes when the
  // table has it and its rule matches the caller. The error is the refusal message.
  platform::Expected<CallRoute, std::string> check(const PageCall& call) const;

  // All three steps: `has_handler` says whether a handler takes an admitted route.
  CallOutcome route(const PageCall& call, const std::function<bool(const CallRoute&)>& has_handler) const;

  std::span<const Manifest> manifests() const { return manifests_; }
  const std::map<std::string, CommandRule, std::less<>>& table() const { return table_; }

 private:
  std::span<const Manifest> manifests_;
  std::map<std::string, CommandRule, std::less<>> table_;
};

}  // namespace lumarel_lib
