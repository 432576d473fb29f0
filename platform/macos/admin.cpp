// The password prompt on macOS: an AppleScript "do shell script" with administrator privileges,
// run by osascript. The command is a shell line, so every word of it is single-quoted.

#include <string>

#include "platform/admin.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace platform::admin {

namespace {

// What osascript writes when the user presses Cancel at the prompt: "User canceled. (-128)".
constexpr std::string_view kCancelMarkers[] = {"(-128)", "User canceled."};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class Osascript final : public Prompt {
 public:
  Result run(const std::string& program, const std::vector<std::string>& arguments,
             std::string_view prompt) override {
    // The executable's own path is quoted as well: it can hold spaces and quotation marks.
    std::string command = shell_quote(text::utf8_lossy(program));
    for (const std::string& argument : arguments) command += " " + shell_quote(argument);
    auto run = run_process(paths()->osascript, {"-e", admin_script(command, prompt)}, {.stop = stop_token()});
    if (!run) return unexpected(Failure::failed(run.error()));
    if (run->stopped) return unexpected(Failure::cancel());
    if (run->succeeded()) return {};
    const std::string err = text::utf8_lossy(run->err);
    // Only the prompt's own markers mean cancel: a "-128" can also be part of a process id or path.
    for (std::string_view marker : kCancelMarkers) {
      if (err.find(marker) != std::string::npos) return unexpected(Failure::cancel());
    }
    return unexpected(Failure::failed(std::string(text::trim(err))));
  }
};

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string quoted(text);
  replace_all(quoted, "'", "'\\''");
  return "'" + quoted + "'";
}

std::string applescript_escape(std::string_view text) {
  std::string escaped(text);
  replace_all(escaped, "\\", "\\\\");
  replace_all(escaped, "\"", "\\\"");
  return escaped;
}

std::string admin_script(std::string_view command, std::string_view prompt) {
  return "do shell script \"" + applescript_escape(command) +
         "\" with administrator privileges with prompt \"" + applescript_escape(prompt) + "\"";
}

std::shared_ptr<Prompt> osascript_prompt() { return std::make_shared<Osascript>(); }

}  // namespace platform::admin
