// The application for the process tests of its end: the real program (GTK shell, start-up,
// commands, exit), with its updater pointed at a test feed and the password prompt at a test
// program, both named in the environment:
//   LUMAREL_TEST_FEED    the update manifest's address
//   LUMAREL_TEST_CA      the feed's certificate
//   LUMAREL_TEST_PUBKEY  base64 of the minisign public-key file downloads are signed with
//   LUMAREL_TEST_TARGET  the file an update replaces
//   LUMAREL_TEST_PKEXEC  the program in pkexec's place
// Every line of standard input runs as a script in the panel's page. The command "probe_report"
// prints its arguments as one line "PROBE <json>" on standard output; "PROBE ready" is printed
// once the application is set up, at every start, and "PROBE exiting" as its exit event begins.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "../host_context.hpp"
#include "commands.hpp"
#include "context/shell_context.hpp"
#include "keylock/lib.hpp"
#include "platform/paths.hpp"
#include "startup.hpp"
#include "updates.hpp"
#include "webshell/gtk.hpp"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) {
    std::fprintf(stderr, "quit host: %s must be set\n", name);
    std::exit(2);
  }
  return value;
}

// Each line of standard input runs in the panel's page.
void read_scripts(webshell::App app) {
  for (std::string line; std::getline(std::cin, line);) {
    if (auto panel = app.get_window("main")) (void)panel->eval(line);
  }
}

}  // namespace

int main() {
  if (auto code = keylock::helper_main()) return *code;
  platform::Paths paths = *platform::paths();
  paths.pkexec = env("LUMAREL_TEST_PKEXEC");
  platform::set_paths(paths);

  auto context = lumarel_test_host::make_context();
  auto config = lumarel_lib::updates::updater_config({env("LUMAREL_TEST_FEED")}, env("LUMAREL_TEST_PUBKEY"),
                                                     context->version());
  config->ca_file = env("LUMAREL_TEST_CA");
  config->target = env("LUMAREL_TEST_TARGET");
  auto builder =
      lumarel_lib::configure(webshell::gtk::make_backend(), lumarel_lib::StartOptions{false, true});
  builder.manage(config);
  builder.invoke_handler([](const webshell::App& app, webshell::Invoke& call) {
    if (call.command != "probe_report") return lumarel_lib::handle_command(app, call);
    std::cout << "PROBE " << call.args.dump() << std::endl;
    call.resolver.resolve(nullptr);
    return true;
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "quit host: %s\n", app.error().c_str());
    return 1;
  }
  std::thread(read_scripts, *app).detach();
  return app->run([](const webshell::App& a, const webshell::RunEvent& e) {
    if (e.kind == webshell::RunEvent::Kind::Ready) std::cout << "PROBE ready" << std::endl;
    if (e.kind == webshell::RunEvent::Kind::Exit) std::cout << "PROBE exiting" << std::endl;
    lumarel_lib::on_run_event(a, e);
  });
}
