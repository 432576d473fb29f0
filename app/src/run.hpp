#pragma once
// The end of the application's process.

#include <cstdio>
#include <cstdlib>

namespace lumarel_lib {

// Ends the process after the shell's orderly shutdown. Detached threads may still be running and
// using process-wide objects, so no static destructor runs; buffered output is written first.
[[noreturn]] inline void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace lumarel_lib
