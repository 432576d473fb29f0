#pragma once
// main() for the tests of the application in a headless sway: they run inside a private session
// bus with private data folders, as the display tests do, but in the test's own Wayland session
// instead of an Xvfb.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) listing = true;
  if (!listing && !getenv("LUMAREL_SWAY_APP_BUS")) {
    char tmpl[] = "/tmp/lumarel-sway-app-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    setenv("LUMAREL_SWAY_APP_BUS", tmpl, 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    for (const char* folder : {"DATA", "CACHE", "CONFIG"})
      setenv((std::string("XDG_") + folder + "_HOME").c_str(), (std::string(tmpl) + "/" + folder).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // The application runs through XWayland, as it does on every Wayland desktop.
    setenv("GDK_BACKEND", "x11", 1);
    const std::string supp = std::string(LUMAREL_SOURCE_DIR) + "/webshell/tests/lsan.supp";
    setenv("LSAN_OPTIONS", ("suppressions=" + supp + ":print_suppressions=0").c_str(), 1);
    std::vector<std::string> args = {"dbus-run-session", "--"};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("dbus-run-session", raw.data());
    perror("dbus-run-session");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  if (const char* dir = getenv("LUMAREL_SWAY_APP_BUS");
      dir && std::string(dir).starts_with("/tmp/lumarel-sway-app-")) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return code;
}
