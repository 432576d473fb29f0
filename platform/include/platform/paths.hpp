#pragma once
// Every absolute path and program path the keyboard helper uses, in one value. The defaults are
// the installed Linux system's (FHS); macos() gives the macOS forms' paths; tests point the value
// at a temporary root and stand-in programs.

#include <memory>
#include <string>

namespace platform {

struct Paths {
  // Files and folders.
  std::string socket = "/run/app.lumarel.keyhelper.sock";
  std::string console = "/dev/console";
  std::string helper_tools_dir = "/usr/local/libexec";
  std::string installed_bundle = "/usr/local/libexec/Lumarel Keyboard Helper.app";
  std::string install_work_dir = "/usr/local/libexec/.lumarel-keyhelper-build";
  std::string older_helper = "/usr/local/libexec/app.lumarel.keyhelper";
  // The launchd job file (macOS form of the system service).
  std::string job_plist;
  // The folder of system units (Linux form of the system service).
  std::string unit_dir = "/etc/systemd/system";
  std::string log_dir = "/var/log";
  // The temporary directory; empty means the environment's TMPDIR, else "/tmp".
  std::string temp_dir;
  // The running executable; empty means /proc/self/exe.
  std::string current_exe;

  // Programs, run by path. An empty path is a facility this system does not have: Linux has no
  // code signing, no osascript, launchctl or security, and no "open" that takes a bundle.
  std::string pkexec = "/usr/bin/pkexec";
  std::string systemctl = "/usr/bin/systemctl";
  std::string osascript;
  std::string launchctl;
  std::string codesign;
  std::string security;
  std::string open;
  std::string ioreg = "/usr/sbin/ioreg";
  std::string ps = "/bin/ps";

  // The paths of the macOS forms (launchd job, osascript prompt, code signing).
  static Paths macos();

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
