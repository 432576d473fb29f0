#pragma once
// main() for tests of the real GTK backend: the test starts its own Xvfb (xvfb-run -a) and its
// own private session bus (dbus-run-session), with a private data home, and runs inside them.
// Listing the tests needs neither. WebKit's sandbox cannot start as root in a container, so the
// tests switch it off through WebKit's own variable; the product never does.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

// The screen of the test's Xvfb; a test file may define its own before including this.
#ifndef LUMAREL_TEST_SCREEN
#define LUMAREL_TEST_SCREEN "1280x800x24"
#endif

namespace webshell::testing {

inline int display_main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) listing = true;
  if (!listing && !getenv("LUMAREL_WEBSHELL_UNDER_DISPLAY")) {
    char tmpl[] = "/tmp/webshell-gtk-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    setenv("LUMAREL_WEBSHELL_UNDER_DISPLAY", tmpl, 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("XDG_DATA_HOME", (std::string(tmpl) + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (std::string(tmpl) + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (std::string(tmpl) + "/config").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    // GTK, GLib and WebKit keep process-wide allocations until exit; our own leaks still show.
    const std::string supp = std::string(LUMAREL_SOURCE_DIR) + "/webshell/tests/lsan.supp";
    setenv("LSAN_OPTIONS", ("suppressions=" + supp + ":print_suppressions=0").c_str(), 1);
    std::random_device rd;
    const std::string server = std::to_string(100 + rd() % 30000);
    std::vector<std::string> args = {
        "xvfb-run", "-a", "-n", server, "-s", "-screen 0 " LUMAREL_TEST_SCREEN, "dbus-run-session", "--"};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("xvfb-run", raw.data());
    perror("xvfb-run");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int code = RUN_ALL_TESTS();
  if (const char* dir = getenv("LUMAREL_WEBSHELL_UNDER_DISPLAY")) {
    std::error_code ec;
    if (std::string(dir).rfind("/tmp/webshell-gtk-", 0) == 0) std::filesystem::remove_all(dir, ec);
  }
  return code;
}

}  // namespace webshell::testing

int main(int argc, char** argv) { return webshell::testing::display_main(argc, argv); }
