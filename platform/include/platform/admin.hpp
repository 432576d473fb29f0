#pragma once
// Running a program as root behind the system's password prompt. Linux form: pkexec (polkit);
// macOS form: an AppleScript "do shell script ... with administrator privileges" through
// osascript. Both take their program paths from platform::paths().

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace platform::admin {

struct Failure {
  // The user dismissed the prompt; message is then "cancelled".
  bool cancelled = false;
  std::string message;

  static Failure cancel() { return {true, "cancelled"}; }
  static Failure failed(std::string text) { return {false, std::move(text)}; }
  bool operator==(const Failure&) const = default;
};

using Result = Expected<void, Failure>;

class Prompt {
 public:
  virtual ~Prompt() = default;
  // Runs program with arguments as root once an administrator's password was given, and waits
  // for it without a time limit but for the stop of the calling thread's StopScope: once that is
  // requested the prompt is ended and the run answers cancelled. prompt says why; a form that
  // cannot show it shows its own.
  virtual Result run(const std::string& program, const std::vector<std::string>& arguments,
                     std::string_view prompt) = 0;
};

std::shared_ptr<Prompt> pkexec_prompt();
std::shared_ptr<Prompt> osascript_prompt();

// The process-wide prompt: the native one (pkexec, platform/src/backends.cpp) unless a test installed
// another. install returns the previous.
std::shared_ptr<Prompt> current();
std::shared_ptr<Prompt> install(std::shared_ptr<Prompt> prompt);

class ScopedPrompt {
 public:
  explicit ScopedPrompt(std::shared_ptr<Prompt> prompt) : previous_(install(std::move(prompt))) {}
  ~ScopedPrompt() { install(std::move(previous_)); }
  ScopedPrompt(const ScopedPrompt&) = delete;
  ScopedPrompt& operator=(const ScopedPrompt&) = delete;

 private:
  std::shared_ptr<Prompt> previous_;
};

// Gives the prompts run on this thread while it lives a stop (the application's end): the
// callers in between (the keyboard library) need not carry it.
class StopScope {
 public:
  explicit StopScope(std::stop_token stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};
// The stop of the innermost StopScope on this thread; one that is never requested without one.
std::stop_token stop_token();

// The text in single quotation marks, for a POSIX shell.
std::string shell_quote(std::string_view text);
// The text escaped for the inside of an AppleScript string literal.
std::string applescript_escape(std::string_view text);
// The "do shell script" line that runs command as root with the prompt.
std::string admin_script(std::string_view command, std::string_view prompt);

}  // namespace platform::admin
