// lumarel-keyhelper: the keyboard helper daemon's executable. It runs the helper roles of the
// keyboard lock library and nothing else.

#include <string>
#include <vector>

#include "keylock/lib.hpp"

namespace lumarel_keyhelper {

int main(int argc, char** argv) {
  // Without a role (opened as a bundle, asked for help) there is nothing for it to do.
  constexpr int kNoRole = 2;
  auto code = keylock::helper_main(std::vector<std::string>(argv + 1, argv + argc));
  return code ? *code : kNoRole;
}

}  // namespace lumarel_keyhelper

int main(int argc, char** argv) { return lumarel_keyhelper::main(argc, argv); }
