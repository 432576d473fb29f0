// The application for the end-to-end installation test: the real program (helper roles first,
// then the GTK shell with its panel), with the helper's system paths under LUMAREL_TEST_ROOT and
// the pkexec and systemctl stand-ins of LUMAREL_TEST_STANDINS. When it runs as the installed
// daemon, the HID layer is a simulated world with one keyboard and Input Monitoring granted, so
// that what the panel shows can only have come from the daemon.
//
// The test steers it through standard input: every line is a script run in the panel's page.
// A page reports back with the command "e2e_report", whose arguments are printed on standard
// output as one line "E2E <json>".

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "../host_context.hpp"
#include "commands.hpp"
#include "context/shell_context.hpp"
#include "keylock/lib.hpp"
#include "platform/hid.hpp"
#include "platform/paths.hpp"
#include "platform/sim/hid.hpp"
#include "startup.hpp"
#include "webshell/gtk.hpp"

namespace {

void use_test_root() {
  const char* root = std::getenv("LUMAREL_TEST_ROOT");
  const char* standins = std::getenv("LUMAREL_TEST_STANDINS");
  if (root == nullptr || standins == nullptr) {
    std::fprintf(stderr, "install host: LUMAREL_TEST_ROOT and LUMAREL_TEST_STANDINS must be set\n");
    std::exit(2);
  }
  platform::Paths paths = platform::Paths().under(root);
  paths.pkexec = std::string(standins) + "/pkexec";
  paths.systemctl = std::string(standins) + "/systemctl";
  platform::set_paths(paths);
}

void use_simulated_keyboard() {
  auto world = std::make_shared<platform::sim::HidWorld>();
  world->add_device(platform::sim::keyboard_spec("Lumarel Test Keyboard", "USB", 0x1209, 0x4c4d, 0x14200000));
  world->set_access(platform::hid::Access::Granted);
  platform::hid::install(world);
}

bool reports(const webshell::App&, webshell::Invoke& call) {
  std::cout << "E2E " << call.args.dump() << std::endl;
  call.resolver.resolve(nullptr);
  return true;
}

// Each line of standard input runs in the panel's page.
void read_scripts(webshell::App app) {
  for (std::string line; std::getline(std::cin, line);) {
    if (auto panel = app.get_window("main")) (void)panel->eval(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  use_test_root();
  if (argc > 1 && std::string(argv[1]) == "--keyhelper") use_simulated_keyboard();
  if (auto code = keylock::helper_main()) return *code;

  auto builder =
      lumarel_lib::configure(webshell::gtk::make_backend(), lumarel_lib::StartOptions{false, true});
  builder.invoke_handler([](const webshell::App& app, webshell::Invoke& call) {
    if (call.command == "e2e_report") return reports(app, call);
    return lumarel_lib::handle_command(app, call);
  });
  auto app = builder.build(lumarel_test_host::make_context());
  if (!app) {
    std::fprintf(stderr, "install host: %s\n", app.error().c_str());
    return 1;
  }
  std::thread(read_scripts, *app).detach();
  return app->run(lumarel_lib::on_run_event);
}
