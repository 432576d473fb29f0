#pragma once
// Every absolute path and program path the keyboard helper uses, in one value. The defaults are
// the installed system's; tests point the value at a temporary root and stand-in programs.

#include <memory>
#include <string>

namespace platform {

struct Paths {
  // Files and folders.
  std::string socket = "/var/run/app.lumarel.keyhelper.sock";
  std::string console = "/dev/console";
  std::string helper_tools_dir = "/Library/PrivilegedHelperTools";
  std::string installed_bundle = "/Library/PrivilegedHelperTools/Lumarel Keyboard Helper.app";
  std::string install_work_dir = "/Library/PrivilegedHelperTools/.lumarel-keyhelper-build";
  std::string older_helper = "/Library/PrivilegedHelperTools/app.lumarel.keyhelper";
  std::string job_plist = "/Library/LaunchDaemons/app.lumarel.keyhelper.plist";
  std::string log_dir = "/var/log";
  // The temporary directory; empty means the environment's TMPDIR, else "/tmp".
  std::string temp_dir;
  // The running executable; empty means /proc/self/exe.
  std::string current_exe;

  // Programs, run by path.
  std::string osascript = "/usr/bin/osascript";
  std::string launchctl = "/bin/launchctl";
  std::string codesign = "/usr/bin/codesign";
  std::string security = "/usr/bin/security";
  std::string open = "/usr/bin/open";
  std::string ioreg = "/usr/sbin/ioreg";
  std::string ps = "/bin/ps";

  // The same value with every file and folder path moved under root (programs stay as they are).
  Paths under(const std::string& root) const;

  // The temporary directory to use: temp_dir, or TMPDIR, or "/tmp".
  std::string temp() const;
  // The running executable's path: current_exe, or what /proc/self/exe points at.
  std::string executable() const;
};

// The process-wide value: the defaults, unless a test installed another.
std::shared_ptr<const Paths> paths();
void set_paths(Paths value);

// Installs a value for the life of a scope and puts the previous one back.
class ScopedPaths {
 public:
  explicit ScopedPaths(Paths value);
  ~ScopedPaths();
  ScopedPaths(const ScopedPaths&) = delete;
  ScopedPaths& operator=(const ScopedPaths&) = delete;

 private:
  std::shared_ptr<const Paths> previous_;
};

}  // namespace platform
