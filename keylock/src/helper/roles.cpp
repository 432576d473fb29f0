#include "keylock/helper/roles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "keylock/helper/daemon.hpp"
#include "keylock/helper/install.hpp"
#include "platform/clock.hpp"
#include "platform/hid.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"

namespace keylock::mac_helper {

namespace {

using Args = std::vector<std::string>;

constexpr std::chrono::seconds kRequestAccessWait{2};

TextResult must_run_as_root() { return platform::unexpected(std::string("must run as root")); }

// The daemon checks for root itself, so that its refusal is written once.
std::int32_t daemon_role(const Args&) { return run_daemon(); }

std::int32_t install_role(const Args& args) {
  if (args.size() < 3) {
    return report(platform::unexpected(std::string("usage: --keyhelper-install <staged bundle> <digest>")));
  }
  return report(install(args[1], args[2]));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TextResult uninstall() {
  if (::geteuid() != 0) return must_run_as_root();
  const auto paths = platform::paths();
  const auto service = platform::service::current();
  const auto job = helper_job();
  service->stop(job);
  auto remove_file = [](const std::string& file) -> TextResult {
    if (exists(file) && ::unlink(file.c_str()) != 0) {
      return platform::unexpected("remove " + file + ": " + std::strerror(errno));
    }
    return {};
  };
  if (auto removed = remove_file(service->definition_path(job)); !removed) return removed;
  service->forget(job);
  for (const std::string* file : {&paths->older_helper, &paths->socket}) {
    if (auto removed = remove_file(*file); !removed) return removed;
  }
  if (exists(paths->installed_bundle)) {
    std::error_code ec;
    std::filesystem::remove_all(paths->installed_bundle, ec);
    if (ec) return platform::unexpected("remove " + paths->installed_bundle + ": " + ec.message());
  }
  return {};
}

std::int32_t uninstall_role(const Args&) { return report(uninstall()); }

std::int32_t write_bundle_role(const Args& args) {
  if (args.size() < 2) {
    return report(platform::unexpected(std::string("usage: --keyhelper-write-bundle <bundle path>")));
  }
  return report(write_bundle(args[1]));
}

std::string_view input_monitoring_text() {
  switch (platform::hid::current()->check_access()) {
    case platform::hid::Access::Granted:
      return "granted";
    case platform::hid::Access::Denied:
      return "denied";
    default:
      return "unknown";
  }
}

std::int32_t check_access_role(const Args& args) {
  if (args.size() < 2) return 1;
  // A link planted at the answer's name is refused, not followed.
  int fd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const std::string_view text = input_monitoring_text();
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  written = ::close(fd) == 0 && written;
  return written ? 0 : 1;
}

std::int32_t request_access_role(const Args&) {
  platform::hid::current()->request_access();
  // The system's prompt belongs to this process; it must still be there while the user answers.
  platform::clock()->sleep_for(kRequestAccessWait);
  return 0;
}

struct Role {
  std::string_view flag;
  std::int32_t (*run)(const Args&);
  std::string_view arguments;  // for the usage text
  std::string_view what;
};

constexpr Role kRoles[] = {
    {ROLE_DAEMON, daemon_role, "", "run the keyboard helper daemon (as root)"},
    {ROLE_INSTALL, install_role, " <staged bundle> <digest>", "install the keyboard helper (as root)"},
    {ROLE_UNINSTALL, uninstall_role, "", "remove the installed keyboard helper (as root)"},
    {ROLE_WRITE_BUNDLE, write_bundle_role, " <bundle path>", "write a keyboard helper bundle at the path"},
    {ROLE_CHECK_ACCESS, check_access_role, " <answer file>",
     "write whether this process may read the keyboards into the file"},
    {ROLE_REQUEST_ACCESS, request_access_role, "", "ask for access to the keyboards, then wait 2 s"},
};

}  // namespace

std::int32_t report(const TextResult& result) {
  if (result) return 0;
  std::string line = "lumarel keyhelper: " + result.error() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

std::string roles_usage() {
  std::size_t width = 0;
  for (const Role& role : kRoles) width = std::max(width, role.flag.size() + role.arguments.size());
  std::string out;
  for (const Role& role : kRoles) {
    std::string left = "  " + std::string(role.flag) + std::string(role.arguments);
    left.resize(width + 4, ' ');
    out += left + std::string(role.what) + "\n";
  }
  return out;
}

std::optional<std::int32_t> main_from_args(const Args& args) {
  if (args.empty()) return std::nullopt;
  for (const Role& role : kRoles) {
    if (args[0] == role.flag) return role.run(args);
  }
  return std::nullopt;
}

}  // namespace keylock::mac_helper

namespace keylock {

std::optional<std::int32_t> helper_main(const std::vector<std::string>& args) {
  return mac_helper::main_from_args(args);
}

std::optional<std::int32_t> helper_main() {
  // The process's own command line, without the program's name.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return mac_helper::main_from_args(args);
}

}  // namespace keylock
