// The threads of the running process, for tests that check a component joined what it started.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace lumarel::testing {

// The ids of this process's threads, sorted, so two readings can be compared.
inline std::vector<std::string> thread_ids() {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(entry.path().filename());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace lumarel::testing
