// The password prompt on Linux: polkit's pkexec runs the program as root once the user has
// authenticated. pkexec shows polkit's own message; it has no way to take ours.

#include <string>

#include "platform/admin.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace platform::admin {

namespace {

// pkexec's exit status when the user dismissed the authentication dialog.
constexpr int kDismissed = 126;
// What polkit answers for a dismissed dialog when pkexec reports it as an error.
constexpr std::string_view kDismissedText = "Request dismissed";

class Pkexec final : public Prompt {
 public:
  Result run(const std::string& program, const std::vector<std::string>& arguments,
             std::string_view) override {
    const std::string pkexec = paths()->pkexec;
    if (pkexec.empty()) return unexpected(Failure::failed(std::string(kMissing)));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto run = run_process(pkexec, argv, {.stop = stop_token()});
    if (!run) return unexpected(Failure::failed(std::string(kMissing) + " (" + run.error() + ")"));
    if (run->stopped) return unexpected(Failure::cancel());
    if (run->succeeded()) return {};
    const std::string err(text::trim(text::utf8_lossy(run->err)));
    if (run->exit_code == kDismissed || err.find(kDismissedText) != std::string::npos) {
      return unexpected(Failure::cancel());
    }
    if (!err.empty()) return unexpected(Failure::failed(err));
    if (run->exit_code)
      return unexpected(
          Failure::failed("the administrator run ended with status " + std::to_string(*run->exit_code)));
    return unexpected(
        Failure::failed("the administrator run was ended by signal " + std::to_string(run->signal)));
  }

 private:
  static constexpr std::string_view kMissing =
      "the password prompt needs polkit's pkexec, which is not installed";
};

}  // namespace

std::shared_ptr<Prompt> pkexec_prompt() { return std::make_shared<Pkexec>(); }

}  // namespace platform::admin
