#pragma once
// What the shell needs of the application context: identity, the files it serves under its own
// origin, and the permission check on the shell's own page commands.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webshell/types.hpp"

namespace webshell {

// The application's own origin; every page is served under it.
inline constexpr const char* kOrigin = "lumarel://localhost";
inline constexpr const char* kScheme = "lumarel";

// True for a URL of the application's own origin (the origin itself or a path under it).
bool is_own_origin(const std::string& url);

// One answer of the custom-scheme handler.
struct Served {
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  virtual std::string identifier() const = 0;
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  // Answers a request for a URL of the own origin; an error text when nothing can be served.
  virtual Result<Served> serve(const std::string& url) const = 0;
  // Whether a page may call the shell command `command` (without its "shell:" prefix) from the
  // window `label`; `local` is true for a page of the own origin. The error is the refusal.
  virtual Result<void> check_shell_command(const std::string& command, const std::string& label,
                                           bool local) const = 0;
  // The icon of windows that set none of their own.
  virtual std::optional<Image> default_window_icon() const { return std::nullopt; }
};

// A context made of a few files in memory, for tests and tools. HTML files get the given policy
// header; shell commands are allowed for labels matching one of the globs, from local pages
// (`*` stands for any run of characters, everything else for itself).
class StaticContext : public ShellContext {
 public:
  struct Options {
    std::string identifier = "app.lumarel.test";
    std::string name = "Lumarel";
    std::string version = "1.1.0";
    std::map<std::string, std::string> files;  // key "/index.html" -> bytes
    std::string policy;
    std::vector<std::string> window_globs = {"main", "welcome", "island-*", "overlay-*"};
    std::optional<Image> icon;
  };
  explicit StaticContext(Options o) : o_(std::move(o)) {}
  std::string identifier() const override { return o_.identifier; }
  std::string name() const override { return o_.name; }
  std::string version() const override { return o_.version; }
  Result<Served> serve(const std::string& url) const override;
  Result<void> check_shell_command(const std::string& command, const std::string& label,
                                   bool local) const override;
  std::optional<Image> default_window_icon() const override { return o_.icon; }

 private:
  Options o_;
};

}  // namespace webshell
