#pragma once
// Runs a program with an argument vector (never through a shell) and collects what it printed.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace platform {

struct ProcessResult {
  // The exit code when the program exited; absent when a signal ended it.
  std::optional<int> exit_code;
  int signal = 0;
  std::string out;
  std::string err;
  // The wait was given up because the caller's stop was requested (ProcessOptions::stop).
  bool stopped = false;

  bool succeeded() const { return exit_code && *exit_code == 0; }
};

struct ProcessOptions {
  // Written to the program's standard input, which is then closed. Without it the program reads
  // from /dev/null.
  std::optional<std::string> input{};
  // Requesting it ends the wait: the program is sent SIGTERM and reaped if it ends within a
  // second; one that may not be signalled (it runs as root by now) is left to end on its own.
  // Already requested, nothing is started. Either way the result has stopped set.
  std::stop_token stop{};
};

// Starts program (a path; not looked up on PATH) with args as argv[1..] and waits for it to end,
// without a time limit but for options.stop. Fails with "could not start {program}: {reason}" when it cannot
// start.
Expected<ProcessResult, std::string> run_process(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const ProcessOptions& options = {});

}  // namespace platform
