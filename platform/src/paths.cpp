/*
 * Holds the process-wide paths as immutable snapshots: readers keep the snapshot they fetched,
 * while set_paths or ScopedPaths install a new one. Paths::under rebases a fixed set of locations
 * onto a root. When their fields are empty, temp and executable fall back to the environment and
 * the running process.
 */
#include "platform/paths.hpp"

#include "platform/slot.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {

namespace {

Slot<const Paths>& slot() {
  static auto& value = leaked_slot<const Paths>([] { return std::make_shared<const Paths>(); });
  return value;
}

std::string join(const std::string& root, const std::string& path) {
  // Example: root "/r/" and "/var/x" give "/r/var/x"; an empty root or an empty path returns the
  // path untouched, so unset fields stay unset.
  if (root.empty() || path.empty()) return path;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + path;
}

}  // namespace

Paths Paths::macos() {
  Paths p;
  p.socket = "/var/run/app.lumarel.keyhelper.sock";
  p.helper_tools_dir = "/Library/PrivilegedHelperTools";
  p.installed_bundle = "/Library/PrivilegedHelperTools/Lumarel Keyboard Helper.app";
  p.install_work_dir = "/Library/PrivilegedHelperTools/.lumarel-keyhelper-build";
  p.older_helper = "/Library/PrivilegedHelperTools/app.lumarel.keyhelper";
  p.job_plist = "/Library/LaunchDaemons/app.lumarel.keyhelper.plist";
  p.unit_dir.clear();
  p.pkexec.clear();
  p.systemctl.clear();
  p.osascript = "/usr/bin/osascript";
  p.launchctl = "/bin/launchctl";
  p.codesign = "/usr/bin/codesign";
  p.security = "/usr/bin/security";
  p.open = "/usr/bin/open";
  return p;
}

Paths Paths::under(const std::string& root) const {
  Paths p = *this;
  // The tool programs and current_exe are not in this list and keep their own paths.
  for (std::string* field : {&p.socket, &p.console, &p.helper_tools_dir, &p.installed_bundle,
                             &p.install_work_dir, &p.older_helper, &p.job_plist, &p.unit_dir, &p.log_dir}) {
    *field = join(root, *field);
  }
  // A temp folder already set is kept as is; only an empty one becomes the root's tmp.
  if (p.temp_dir.empty()) p.temp_dir = join(root, "/tmp");
  return p;
}

std::string Paths::temp() const {
  if (!temp_dir.empty()) return temp_dir;
  if (const char* env = std::getenv("TMPDIR"); env && *env) return env;
  return "/tmp";
}

std::string Paths::executable() const {
  if (!current_exe.empty()) return current_exe;
  std::vector<char> buf(4096);
  // Reads one byte less than the buffer holds; readlink adds no terminator, so its returned length
  // builds the string, and a failure gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::shared_ptr<const Paths> paths() { return slot().get(); }

void set_paths(Paths value) { slot().exchange(std::make_shared<const Paths>(std::move(value))); }

ScopedPaths::ScopedPaths(Paths value)
    : previous_(slot().exchange(std::make_shared<const Paths>(std::move(value)))) {}

ScopedPaths::~ScopedPaths() { slot().exchange(std::move(previous_)); }

}  // namespace platform
