// Installs an update over a program as the updater does, in a process of its own whose id the
// test knows before it writes: prints "ready", waits for a line on standard input, installs the
// bytes of the file `new` over `target`, and prints "installed" or "refused: <error>".

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/files.hpp"
#include "updater.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <target> <new>\n", argv[0]);
    return 2;
  }
  auto bytes = platform::files::read_small_file(argv[2], 64u * 1024 * 1024);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 2;
  }
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  lumarel_lib::updates::UpdaterConfig config;
  config.target = argv[1];
  const auto installed =
      lumarel_lib::updates::Updater(config).install(lumarel_lib::updates::Update{}, *bytes);
  std::cout << (installed ? std::string("installed") : "refused: " + installed.error()) << std::endl;
  return 0;
}
