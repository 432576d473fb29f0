/*
 * Simulates a service manager for tests: every define, start, stop and forget call is appended to
 * an ordered operation log under one mutex before anything else happens, so tests can read back
 * the sequence even of calls that failed. Definitions and running marks live in maps keyed by job
 * label, and start succeeds only for a label that define stored and forget has not since erased.
 */
#include "platform/sim/service.hpp"

#include <utility>

#include "locked.hpp"

namespace platform::sim {

void ServiceWorld::fail_start(std::string text) { store(mutex_, start_failure_, std::move(text)); }

void ServiceWorld::fail_define(std::string text) { store(mutex_, define_failure_, std::move(text)); }

std::vector<std::string> ServiceWorld::operations() const { return load(mutex_, operations_); }

bool ServiceWorld::running(const std::string& label) const {
  std::lock_guard g(mutex_);
  auto it = running_.find(label);
  return it != running_.end() && it->second;
}

// Built from the label alone, so two jobs with one label share a path.
std::string ServiceWorld::definition_path(const service::Job& job) const { return "sim:" + job.label; }

// Example: label a, command {x, -y} and error log /l give "a: x -y 2>>/l".
std::string ServiceWorld::definition(const service::Job& job) const {
  std::string text = job.label + ":";
  for (const std::string& argument : job.command) text += " " + argument;
  return text + " 2>>" + job.error_log;
}

bool ServiceWorld::defined(const service::Job& job) const {
  std::lock_guard g(mutex_);
  return definitions_.count(job.label) != 0;
}

service::TextResult ServiceWorld::define(const service::Job& job) {
  // Built before the lock is taken, since it reads only the job.
  std::string text = definition(job);
  std::lock_guard g(mutex_);
  operations_.push_back("define " + job.label);
  // A set define failure still leaves the attempt in the log but stores no definition.
  if (!define_failure_.empty()) return unexpected(define_failure_);
  definitions_[job.label] = std::move(text);
  return {};
}

service::TextResult ServiceWorld::start(const service::Job& job) {
  std::lock_guard g(mutex_);
  operations_.push_back("start " + job.label);
  if (!start_failure_.empty()) return unexpected(start_failure_);
  // Checked after the forced failure, so a forced failure wins even for a job never defined.
  if (definitions_.count(job.label) == 0) return unexpected("no definition of " + job.label);
  running_[job.label] = true;
  return {};
}

void ServiceWorld::stop(const service::Job& job) {
  std::lock_guard g(mutex_);
  operations_.push_back("stop " + job.label);
  // Marks the label stopped even if it never started; running() reports false for it, as for an
  // unknown label.
  running_[job.label] = false;
}

void ServiceWorld::forget(const service::Job& job) {
  std::lock_guard g(mutex_);
  operations_.push_back("forget " + job.label);
  // Only the definition goes; the running mark stays as it was.
  definitions_.erase(job.label);
}

}  // namespace platform::sim
