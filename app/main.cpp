// The menu-bar application. A first argument naming a helper role runs that role instead.

#include <cstdio>
#include <string>
#include <string_view>

#include "context/generated.hpp"
#include "keylock/helper/roles.hpp"
#include "keylock/lib.hpp"
#include "startup.hpp"

namespace {

// Written with fputs rather than printf, so a percent sign in the text or in the role usage is
// printed as it stands.
void print_usage() {
  const std::string text =
      "Usage: lumarel [--autostart]\n"
      "       lumarel ROLE [ARGUMENTS]\n"
      "\n"
      "Lumarel locks the keyboard so that its keys can be wiped clean. Without options it starts\n"
      "in the tray; its panel opens from the tray icon.\n"
      "\n"
      "Options:\n"
      "  --autostart   start as at login: nothing is shown until the tray icon is clicked\n"
      "  --help        show this help and exit\n"
      "  --version     show the version and exit\n"
      "\n"
      "Keyboard helper roles (as the first argument, run instead of the application):\n" +
      keylock::mac_helper::roles_usage();
  std::fputs(text.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // This runs before any option is read: when helper_main returns a code, the process exits with
  // it and none of the checks below apply.
  if (auto code = keylock::helper_main()) return *code;
  // Arguments are checked in order and the first decisive one wins: '--autostart --help' prints
  // help, but '--bogus --help' fails with 2 before reaching --help.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage();
      return 0;
    }
    if (arg == "--version") {
      // %.*s prints exactly size() bytes of each view, so neither needs a terminating null.
      std::printf("%.*s %.*s\n", int(lumarel_lib::generated::PRODUCT_NAME.size()),
                  lumarel_lib::generated::PRODUCT_NAME.data(), int(lumarel_lib::generated::VERSION.size()),
                  lumarel_lib::generated::VERSION.data());
      return 0;
    }
    // --autostart only passes this check here; any other argument ends the process with status 2.
    if (arg != "--autostart") {
      std::fprintf(stderr, "lumarel: unknown option '%s'\nTry 'lumarel --help' for the options.\n", argv[i]);
      return 2;
    }
  }
  return lumarel_lib::run_app();
}
