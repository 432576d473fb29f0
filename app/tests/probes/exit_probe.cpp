// Ends the way the application ends while a detached thread still reads a process-wide object
// that has a destructor. Its destructor must not run under the thread.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "run.hpp"

namespace {

struct LastReport {
  std::string text = "keyboards: 1";
  ~LastReport() {
    text.clear();
    std::fputs("the report was destroyed\n", stderr);
  }
};

LastReport last_report;
std::atomic<bool> reading{false};

}  // namespace

int main() {
  std::thread([] {
    for (;;) {
      if (last_report.text.empty()) std::fputs("the thread read a destroyed report\n", stderr);
      reading = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
  while (!reading) std::this_thread::yield();
  std::printf("ended in order");  // no line end: only the exit path writes it out
  lumarel_lib::end_process(3);
}
