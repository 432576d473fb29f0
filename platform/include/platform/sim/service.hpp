#pragma once
// A service manager for tests: definitions kept in memory, every operation recorded in order
// ("define", "start", "stop", "forget", each with the job's label), and a start that can be made
// to fail.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service.hpp"

namespace platform::sim {

class ServiceWorld final : public service::Manager {
 public:
  // The next starts fail with this text (empty: they succeed).
  void fail_start(std::string text);
  // The next definitions fail with this text (empty: they succeed).
  void fail_define(std::string text);
  std::vector<std::string> operations() const;
  // The label's job is defined and was started more recently than stopped.
  bool running(const std::string& label) const;

  std::string definition_path(const service::Job& job) const override;
  std::string definition(const service::Job& job) const override;
  bool defined(const service::Job& job) const override;
  service::TextResult define(const service::Job& job) override;
  service::TextResult start(const service::Job& job) override;
  void stop(const service::Job& job) override;
  void forget(const service::Job& job) override;

 private:
  mutable std::mutex mutex_;
  std::string start_failure_;
  std::string define_failure_;
  std::vector<std::string> operations_;
  std::map<std::string, std::string> definitions_;
  std::map<std::string, bool> running_;
};

}  // namespace platform::sim
