#pragma once
// A real tray host for one start of the application (fixtures/tray_pick.py, on the test's session
// bus): it picks a menu entry of the tray item the moment the item registers with it, as a user who
// picks it as soon as the icon shows. Start it before the application.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "display_support.hpp"
#include "lumarel/testing/files.hpp"

namespace lumarel_lib::display {

// Why a tray lock is refused where only the keyboard helper could lock.
inline constexpr const char* kReason = "On Wayland the keyboard can only be locked by the keyboard helper.";

// What keys pressed in the panel would change: its focus, the control that has it, the scroll of
// its body, the island card's "Customize" section and its sliders; and the error line.
inline constexpr const char* kPanelState =
    "(() => ({ focus: document.hasFocus(), active: document.activeElement ? document.activeElement.id : '',"
    " scroll: document.querySelector('.app__body') ? document.querySelector('.app__body').scrollTop : null,"
    " customize: document.getElementById('isl-toggle') ?"
    " document.getElementById('isl-toggle').getAttribute('aria-expanded') : null,"
    " width: document.getElementById('isl-width') ? document.getElementById('isl-width').value : null,"
    " radius: document.getElementById('isl-radius') ? document.getElementById('isl-radius').value : null,"
    " error: document.getElementById('error') ? document.getElementById('error').textContent : '' }))()";

class TrayPicker {
 public:
  explicit TrayPicker(const std::string& label) {
    static int serial = 0;
    report_ = std::filesystem::temp_directory_path() /
              ("lumarel-tray-pick-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::remove(report_);
    const std::string script = std::string(LUMAREL_SOURCE_DIR) + "/app/tests/fixtures/tray_pick.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, label, report_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    EXPECT_GT(pid_, 0) << "the tray host did not start";
    EXPECT_TRUE(lumarel::testing::eventually([&] { return said("watching"); }, kPeers))
        << "the tray host never owned its name: " << text();
  }
  ~TrayPicker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(report_, ec);
  }
  TrayPicker(const TrayPicker&) = delete;
  TrayPicker& operator=(const TrayPicker&) = delete;

  // Waits until the entry was chosen; false (with the reason in text()) when it could not be.
  bool picked() {
    lumarel::testing::eventually([&] { return said("picked") || said("failed"); }, kPeers);
    return said("picked");
  }
  std::string text() const { return lumarel::testing::read_file(report_); }

 private:
  bool said(const std::string& word) const { return text().find(word) != std::string::npos; }

  std::filesystem::path report_;
  pid_t pid_ = 0;
};

}  // namespace lumarel_lib::display
