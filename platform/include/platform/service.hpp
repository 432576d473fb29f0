#pragma once
// The system service that keeps a root daemon running: its definition file, and starting,
// stopping and forgetting it. Linux form: a systemd unit and systemctl; macOS form: a launchd job
// file and launchctl. Files and programs come from platform::paths().

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace platform::service {

struct Job {
  std::string label;
  // The program and its arguments, run as root.
  std::vector<std::string> command;
  // The daemon's standard error is appended here.
  std::string error_log;
};

using TextResult = Expected<void, std::string>;

class Manager {
 public:
  virtual ~Manager() = default;
  // Where the job's definition lives, and its text.
  virtual std::string definition_path(const Job& job) const = 0;
  virtual std::string definition(const Job& job) const = 0;
  // Whether a definition of the job is in place.
  virtual bool defined(const Job& job) const = 0;
  // Writes the definition, owned by root with mode 0644; the old one stays whole when this fails.
  virtual TextResult define(const Job& job) = 0;
  // Hands the defined job to the system, which starts it and keeps it running.
  virtual TextResult start(const Job& job) = 0;
  // Stops the job and takes it out of the system's care; whether that worked is not looked at.
  virtual void stop(const Job& job) = 0;
  // Tells the system that the definition is gone (after removing its file).
  virtual void forget(const Job& job) = 0;
};

// A manager whose definition is a file it writes itself at definition_path(). define() replaces
// it as one step: a new file beside it, owned by root with mode 0644, renamed over it; failures
// read "write {noun}: {reason}" or "chown {path}: {reason}". defined() asks whether the path's
// metadata can be read, following links.
class FileDefinedManager : public Manager {
 public:
  bool defined(const Job& job) const override;
  TextResult define(const Job& job) override;

 protected:
  explicit FileDefinedManager(std::string_view noun) : noun_(noun) {}

 private:
  std::string_view noun_;
};

std::shared_ptr<Manager> systemd_manager();
std::shared_ptr<Manager> launchd_manager();

// The process-wide manager: the native one (systemd, platform/src/backends.cpp) unless a test installed
// another. install returns the previous.
std::shared_ptr<Manager> current();
std::shared_ptr<Manager> install(std::shared_ptr<Manager> manager);

class ScopedManager {
 public:
  explicit ScopedManager(std::shared_ptr<Manager> manager) : previous_(install(std::move(manager))) {}
  ~ScopedManager() { install(std::move(previous_)); }
  ScopedManager(const ScopedManager&) = delete;
  ScopedManager& operator=(const ScopedManager&) = delete;

 private:
  std::shared_ptr<Manager> previous_;
};

// One word of a unit's ExecStart line, quoted so that systemd hands it over unchanged. The
// executable (the first word) is not searched for variables, so its "$" stays single.
std::string systemd_quote(std::string_view word, bool executable = false);
// A file path in a unit setting, with systemd's specifier character doubled.
std::string systemd_escape_specifiers(std::string_view text);

}  // namespace platform::service
