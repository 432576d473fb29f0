// Prints its version. Given a file, installs it over itself as an update does and restarts as
// the shell does; the program that comes back finds the file gone and only prints its version.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "updater.hpp"
#include "updates.hpp"
#include "webshell/relaunch.hpp"

int main(int argc, char** argv) {
  std::printf("version %s\n", PROBE_VERSION);
  std::fflush(stdout);
  if (argc < 2) return 0;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return 0;
  // In one read: the program is large, and byte by byte it is slow under the sanitizers.
  std::string bytes(std::filesystem::file_size(argv[1]), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  in.close();
  std::filesystem::remove(argv[1]);

  namespace updates = lumarel_lib::updates;
  const auto config = updates::updater_config({}, "", PROBE_VERSION);
  if (auto installed = updates::Updater(*config).install(updates::Update{}, bytes); !installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
    return 1;
  }
  const auto why = webshell::relaunch();
  std::fprintf(stderr, "restart failed: %s\n", why.c_str());
  return 1;
}
