#pragma once
// A password prompt for tests: it records every request and answers as the test says: run the
// program (as whoever runs the test), cancel, fail with a text, or not yet: it waits for the
// run's stop (then it answers cancelled) or for the test to give another answer.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/admin.hpp"

namespace platform::sim {

class AdminPrompt final : public admin::Prompt {
 public:
  struct Request {
    std::string program;
    std::vector<std::string> arguments;
    std::string prompt;
    bool operator==(const Request&) const = default;
  };
  enum class Answer { Run, Cancel, Fail, Never };

  void answer(Answer answer, std::string failure = {});
  std::vector<Request> requests() const;

  admin::Result run(const std::string& program, const std::vector<std::string>& arguments,
                    std::string_view prompt) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  Answer answer_ = Answer::Run;
  std::string failure_;
  std::vector<Request> requests_;
};

}  // namespace platform::sim
