// The menu-bar application. A first argument naming a helper role runs that role instead.

#include "keylock/lib.hpp"
#include "startup.hpp"

int main() {
  if (auto code = keylock::helper_main()) return *code;
  lumarel_lib::run_app();
}
