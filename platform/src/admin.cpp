#include "platform/admin.hpp"

#include <mutex>

namespace platform::admin {

namespace {

std::mutex g_mutex;
std::shared_ptr<Prompt>& slot() {
  static auto* value = new std::shared_ptr<Prompt>(pkexec_prompt());
  return *value;
}

}  // namespace

std::shared_ptr<Prompt> current() {
  std::lock_guard g(g_mutex);
  return slot();
}

std::shared_ptr<Prompt> install(std::shared_ptr<Prompt> prompt) {
  std::lock_guard g(g_mutex);
  std::swap(slot(), prompt);
  return prompt;
}

}  // namespace platform::admin
