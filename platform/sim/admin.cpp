/*
 * Stands in for the administrator password prompt: a test chooses the answer with answer(), and
 * each run() records its request and then cancels, fails, or runs the program itself as an
 * ordinary child process. An answer of Never makes run() wait until the test answers or the admin
 * stop token asks to stop, which counts as a cancel. One mutex guards the answer, the failure text
 * and the request list, which the test thread and the thread inside run() share.
 */
#include "platform/sim/admin.hpp"

#include "locked.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace platform::sim {

void AdminPrompt::answer(Answer answer, std::string failure) {
  {
    std::lock_guard g(mutex_);
    answer_ = answer;
    failure_ = std::move(failure);
  }
  // Notified after the lock is released; a run() waiting on Never checks answer_ again under the
  // lock.
  answered_.notify_all();
}

std::vector<AdminPrompt::Request> AdminPrompt::requests() const { return load(mutex_, requests_); }

admin::Result AdminPrompt::run(const std::string& program, const std::vector<std::string>& arguments,
                               std::string_view prompt) {
  Answer answer;
  std::string failure;
  {
    std::lock_guard g(mutex_);
    requests_.push_back({program, arguments, std::string(prompt)});
    // The answer is copied under the same lock that records the request, so a later answer() only
    // reaches a call that found Never.
    answer = answer_;
    failure = failure_;
  }
  const auto stop = admin::stop_token();
  if (answer == Answer::Never) {
    // Made before the lock is taken: a stop already requested runs it here and now.
    std::stop_callback wake(stop, [this] {
      std::lock_guard g(mutex_);
      answered_.notify_all();
    });
    std::unique_lock lk(mutex_);
    answered_.wait(lk, [&] { return stop.stop_requested() || answer_ != Answer::Never; });
    // When a stop and an answer both arrive, the stop wins.
    answer = stop.stop_requested() ? Answer::Cancel : answer_;
    failure = failure_;
  }
  if (answer == Answer::Cancel) return unexpected(admin::Failure::cancel());
  if (answer == Answer::Fail) return unexpected(admin::Failure::failed(failure));
  // The program runs without any raised privilege, under the same stop token, so stopping the
  // prompt stops it too.
  auto run = run_process(program, arguments, {.stop = stop});
  if (!run) return unexpected(admin::Failure::failed(run.error()));
  if (run->stopped) return unexpected(admin::Failure::cancel());
  if (!run->succeeded())
    return unexpected(admin::Failure::failed(std::string(text::trim(text::utf8_lossy(run->err)))));
  return {};
}

}  // namespace platform::sim
