// The application's shell context for the test programs that run the real GTK shell.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <memory>

#include "context/app_context.hpp"
#include "context/shell_context.hpp"

namespace lumarel_test_host {

struct ContextJob {
  std::shared_ptr<const webshell::ShellContext> context;
};

inline void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = lumarel_lib::shell_context(lumarel_lib::run::inner(lumarel_lib::EmbeddedFiles::built_in()));
  return nullptr;
}

// The generated context needs a large stack, as in the application.
inline std::shared_ptr<const webshell::ShellContext> make_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  if (pthread_create(&thread, &attr, build_context, &job) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return job.context;
}

}  // namespace lumarel_test_host
