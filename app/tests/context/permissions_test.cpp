/*
 * Checks the permission authority of the built context. check decides whether a command named
 * "shell:family|command" may run from a given window label and origin. route combines that
 * decision with a handler lookup, giving one of three outcomes: run, refused or not found. The
 * tests also pin the shape of the rule table and the plugin manifests. Shell commands are allowed
 * only from labels matching main, welcome, island-* or overlay-*, and only from the app origin.
 * Commands from the updater and autostart manifests are refused everywhere.
 */
#include <gtest/gtest.h>

#include <set>

#include "context/app_context.hpp"

using namespace lumarel_lib;

namespace {

const AppContext& ctx() {
  static const AppContext c = run::inner(EmbeddedFiles::built_in());
  return c;
}

// A page URL on the app origin, used wherever a test needs an allowed origin.
constexpr std::string_view LOCAL = "lumarel://localhost/index.html";

TEST(Permissions, ShellCommandsByWindowAndOrigin) {
  struct Case {
    std::string_view name, label, origin;
    bool allowed;
  };
  // Labels must match a window pattern in full: "island" lacks the dash, and "main2" and "xmain"
  // are not exactly "main". Origins must be the app host itself; a longer host, a port, an http
  // dev server or an empty origin is refused. The bare origin with no path is accepted.
  const std::vector<Case> cases = {
      {"shell:event|listen", "island-12", LOCAL, true},
      {"shell:event|listen", "main", LOCAL, true},
      {"shell:event|listen", "welcome", LOCAL, true},
      {"shell:event|listen", "overlay-0", LOCAL, true},
      {"shell:event|unlisten", "island-0", LOCAL, true},
      {"shell:app|version", "main", LOCAL, true},
      {"shell:event|listen", "island", LOCAL, false},
      {"shell:event|listen", "main2", LOCAL, false},
      {"shell:event|listen", "xmain", LOCAL, false},
      {"shell:event|listen", "overlay", LOCAL, false},
      {"shell:event|listen", "", LOCAL, false},
      {"shell:window|start_dragging", "main", LOCAL, true},
      {"shell:window|start_dragging", "welcome", LOCAL, true},
      {"shell:window|start_dragging", "island-3", LOCAL, true},
      {"shell:window|start_dragging", "overlay-1", LOCAL, true},
      {"shell:window|ready", "main", LOCAL, true},
      {"shell:window|ready", "welcome", LOCAL, true},
      {"shell:window|ready", "island-0", LOCAL, true},
      {"shell:window|ready", "overlay-2", LOCAL, true},
      {"shell:window|ready", "main", "https://example.com/", false},
      {"shell:window|set_title", "main", LOCAL, false},
      {"shell:window|inner_size", "welcome", LOCAL, true},
      {"shell:event|listen", "main", "https://example.com/", false},
      {"shell:event|listen", "main", "lumarel://localhost.example.com/", false},
      {"shell:event|listen", "main", "lumarel://localhost:8080/", false},
      {"shell:event|listen", "main", "http://localhost:1420/", false},
      {"shell:event|listen", "main", "", false},
      {"shell:event|listen", "main", "lumarel://localhost", true},
      {"shell:no_such|thing", "main", LOCAL, false},
      {"shell:event|listen_extra", "main", LOCAL, false},
  };
  for (const Case& c : cases) {
    // On success, the route's command is the name without its six-character "shell:" prefix, so
    // "shell:app|version" becomes "app|version". A refusal's error message contains the full
    // requested name.
    auto r = ctx().permissions().check({c.name, c.label, c.origin});
    EXPECT_EQ(r.has_value(), c.allowed) << c.name << " from " << c.label << " at " << c.origin;
    if (r) {
      EXPECT_EQ(r->kind, CommandKind::shell);
      EXPECT_EQ(r->command, c.name.substr(6));
    } else {
      EXPECT_NE(r.error().find(std::string(c.name)), std::string::npos) << r.error();
    }
  }
}

TEST(Permissions, UpdaterAndLaunchAtLoginAreRefusedEverywhere) {
  std::vector<std::string> commands;
  for (const auto& m : ctx().permissions().manifests()) {
    // Collects every command named in the updater and autostart manifests and turns each into a
    // shell command name.
    if (m.name != "updater" && m.name != "autostart") continue;
    for (const auto& p : m.permissions)
      commands.push_back("shell:" + std::string(m.name) + "|" + std::string(p.command));
  }
  // Guards against the loop below passing with nothing to check if those manifests were absent.
  ASSERT_FALSE(commands.empty());
  for (const std::string& name : commands) {
    // "anything" matches none of the window patterns, so it is refused like the others.
    for (std::string_view label : {"main", "welcome", "island-0", "overlay-2", "anything"}) {
      auto r = ctx().permissions().check({name, label, LOCAL});
      ASSERT_FALSE(r) << name << " from " << label;
      EXPECT_NE(r.error().find(name), std::string::npos);
    }
  }
}

TEST(Permissions, ApplicationCommandsAreNeverCheckedButUnknownOnesAreNotFound) {
  const std::set<std::string> app_commands = {"start_lock", "unlock", "get_state"};
  // The handler reports whether a command exists. It knows three application commands (names
  // without "shell:") and only event|listen among shell commands.
  auto handler = [&](const CallRoute& r) {
    return r.kind == CommandKind::application ? app_commands.count(r.command) > 0
                                              : r.command == "event|listen";
  };
  struct Case {
    std::string_view name, label, origin;
    CallOutcome::Kind kind;
  };
  using K = CallOutcome::Kind;
  // Application commands run from any label and origin, so no permission check applies to them. A
  // misspelled one is not found. "island" is refused even though the handler knows event|listen,
  // while path|join is allowed but not found. So a shell command's permission decision comes
  // before the handler lookup.
  const std::vector<Case> cases = {
      {"start_lock", "main", LOCAL, K::run},
      {"start_lock", "island", LOCAL, K::run},
      {"start_lock", "main2", "https://example.com/", K::run},
      {"strat_lock", "main", LOCAL, K::not_found},
      {"shell:event|listen", "main", LOCAL, K::run},
      {"shell:event|listen", "island", LOCAL, K::refused},
      {"shell:path|join", "main", LOCAL, K::not_found},  // allowed, but this shell has no handler
      {"shell:updater|check", "main", LOCAL, K::refused},
  };
  for (const Case& c : cases) {
    auto out = ctx().permissions().route({c.name, c.label, c.origin}, handler);
    EXPECT_EQ(out.kind, c.kind) << c.name << " from " << c.label;
    if (c.kind == K::not_found) {
      // The error must equal not_found_message for the full name and must contain the phrase "not
      // found".
      EXPECT_EQ(out.error, not_found_message(c.name));
      EXPECT_NE(out.error.find("not found"), std::string::npos);
    }
    if (c.kind == K::refused) {
      EXPECT_EQ(out.error, refusal_message(c.name));
    }
    if (c.kind == K::run && c.name.substr(0, 6) != "shell:") {
      EXPECT_EQ(out.route.kind, CommandKind::application);
      EXPECT_EQ(out.route.command, c.name);
    }
  }
}

TEST(Permissions, TableAndManifestsHaveTheirShape) {
  const auto& table = ctx().permissions().table();
  std::size_t permissions = 0;
  std::set<std::string> families;
  for (const auto& m : ctx().permissions().manifests()) {
    permissions += m.permissions.size();
    EXPECT_FALSE(m.default_set.empty()) << m.name;
  }
  // Each table key has the form "family|command". Every rule is limited to the local origin and
  // carries the same four window patterns, compared in the order the rule stores them.
  for (const auto& [command, rule] : table) {
    auto bar = command.find('|');
    ASSERT_NE(bar, std::string::npos) << command;
    families.insert(command.substr(0, bar));
    EXPECT_TRUE(rule.local_only);
    std::vector<std::string> patterns;
    for (const auto& w : rule.windows) patterns.push_back(w.text());
    EXPECT_EQ(patterns, (std::vector<std::string>{"island-*", "main", "overlay-*", "welcome"}));
  }
  // Only the nine core families reach the table; the plugins' commands never do.
  EXPECT_EQ(families, (std::set<std::string>{"app", "event", "image", "menu", "path", "resources", "tray",
                                             "webview", "window"}));
  EXPECT_TRUE(table.count("window|start_dragging"));
  EXPECT_FALSE(table.count("window|set_title"));
  // Every permission allows or denies a command, in pairs.
  EXPECT_EQ(permissions % 2, 0u);
}

TEST(Permissions, WindowPatterns) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  // '*' matches any run of characters, including an empty one, so "island-*" matches "island-" and
  // "*" matches "". Matching is anchored at both ends and is case-sensitive. "**" behaves like
  // "*", and "a*b*c" fails on "aXbY" because the final c is missing.
  const std::vector<Case> cases = {
      {"island-*", "island-", true},
      {"island-*", "island-12", true},
      {"island-*", "island", false},
      {"island-*", "xisland-1", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*-*", "overlay-0", true},
      {"**", "x", true},
      {"main", "Main", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WindowPattern(c.pattern).matches(c.label), c.match) << c.pattern << " " << c.label;
}

}  // namespace
