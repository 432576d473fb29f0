/*
 * Records this program's executable path from /proc/self/exe before main, and relaunch replaces
 * the process with that file, passing the arguments read from /proc/self/cmdline.
 */
#include "webshell/relaunch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace webshell {

namespace {

std::filesystem::path read_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path when the link cannot be read.
  return ec ? std::filesystem::path() : path;
}

// Read before main, while the file is surely the one that was started; never destroyed.
const std::filesystem::path* const kLaunched = new std::filesystem::path(read_program());

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // NUL-separated: "a\0b\0" gives {"a", "b"}. The final NUL leaves start at the end, so no empty
  // argument is added.
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

const std::filesystem::path& launched_program() { return *kLaunched; }

std::string relaunch() {
  auto args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv returns only on failure, so the next line reports its errno.
  execv(kLaunched->c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace webshell
