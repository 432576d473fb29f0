// lumarel-keyhelper: the keyboard helper daemon's executable. It runs the helper roles of the
// keyboard lock library and nothing else.

#include <cstdio>
#include <string>
#include <vector>

#include "keylock/helper/roles.hpp"
#include "keylock/lib.hpp"

namespace lumarel_keyhelper {

namespace {

// Without a role (opened as a bundle, an unknown argument) there is nothing for it to do.
constexpr int kNoRole = 2;

void print_usage(std::FILE* to) {
  const std::string text =
      "Usage: lumarel-keyhelper ROLE [ARGUMENTS]\n"
      "\n"
      "The keyboard helper of Lumarel. The application installs it as a system service and starts\n"
      "it with these roles; it has nothing to do without one.\n"
      "\n"
      "Roles:\n" +
      keylock::mac_helper::roles_usage() +
      "\n"
      "Options:\n"
      "  --help      show this help and exit\n"
      "  --version   show the version and exit\n";
  std::fputs(text.c_str(), to);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = keylock::helper_main(args)) return *code;
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    print_usage(stdout);
    return 0;
  }
  if (!args.empty() && args[0] == "--version") {
    std::fputs("Lumarel Keyboard Helper " LUMAREL_RELEASE "\n", stdout);
    return 0;
  }
  if (args.empty()) {
    std::fputs("lumarel-keyhelper: no role given\nTry 'lumarel-keyhelper --help' for the roles.\n", stderr);
  } else {
    std::fprintf(stderr,
                 "lumarel-keyhelper: unknown role '%s'\nTry 'lumarel-keyhelper --help' for the roles.\n",
                 args[0].c_str());
  }
  return kNoRole;
}

}  // namespace lumarel_keyhelper

int main(int argc, char** argv) { return lumarel_keyhelper::main(argc, argv); }
