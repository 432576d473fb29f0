/*
 * Starts the application. It configures the GTK backend, builds the generated shell context on its
 * own thread with an 8 MiB stack, adds the updater when that context is the application's own, and
 * then builds and runs the app. A failure to spawn the thread aborts, a failure inside the build
 * exits with 101, and a failed app build returns 1.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/shell_context.hpp"
#include "platform/worker.hpp"
#include "startup.hpp"
#include "updates.hpp"
#include "webshell/gtk.hpp"

namespace lumarel_lib {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::shared_ptr<const webshell::ShellContext> context;
  // Set when the build throws; a null context is also treated as a failure after the join.
  bool failed = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  platform::set_thread_name("create-context");
  // An exception cannot cross this C thread entry, so any exception is caught here and becomes the
  // flag.
  try {
    job->context = shell_context(run::inner(EmbeddedFiles::built_in()));
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// The generated context is large; it is built on a thread with room for it.
std::shared_ptr<const webshell::ShellContext> make_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kContextStack);
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn the context thread with an 8 MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_attr_destroy(&attr);
  // The job lives on this stack, so the thread must finish before its fields are read.
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    std::exit(101);
  }
  return job.context;
}

}  // namespace

int run_app() {
  auto builder = configure(webshell::gtk::make_backend(), StartOptions{updates::launched_at_login(), true});
  auto context = make_context();
  // Only this context type carries updater settings; any other context runs with no updater
  // managed.
  if (const auto* own = dynamic_cast<const ShellAppContext*>(context.get())) {
    const auto& settings = own->app_context().config().updater;
    builder.manage(updates::updater_config(settings.endpoints, settings.pubkey, own->version()));
  }
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "error while building Lumarel: %s\n", app.error().c_str());
    return 1;
  }
  return app->run(on_run_event);
}

}  // namespace lumarel_lib
