#pragma once
// The process environment changed for a scope and put back after it.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace lumarel::testing {

// Sets name to value for a scope, or unsets it when there is no value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // The same with a C string; a null one unsets.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// No word of a Wayland session for a scope, so that X11 tests run the same on a Wayland desktop.
class NoWaylandSession {
 private:
  ScopedEnv wayland_display_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session_type_{"XDG_SESSION_TYPE", std::nullopt};
};

// No DISPLAY (and no Wayland session) for a scope, so a test of the no-display path runs the
// same on a desktop.
class NoDisplay : public ScopedEnv {
 public:
  NoDisplay() : ScopedEnv("DISPLAY", std::nullopt) {}

 private:
  NoWaylandSession no_wayland_;
};

}  // namespace lumarel::testing
