// The islands of the real application on the real GTK shell in a Wayland session: a headless
// sway, the application through XWayland as on any Wayland desktop, and a native Wayland window
// the user types in. An island appearing takes no focus from that window.

#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "../display/display_support.hpp"
#include "lumarel/testing/sway.hpp"
#include "shell/islands.hpp"

namespace lumarel_lib::display {
namespace {

using lumarel::testing::eventually;
using lumarel::testing::sway::KeyWindow;
using lumarel::testing::sway::Sway;

// Whether sway has the window of this title mapped, as its tree tells.
bool sway_shows(const Sway& sway, const std::string& title) {
  const std::string tree = run_text("SWAYSOCK=" + sway.ipc_socket() + " swaymsg -t get_tree -r 2>/dev/null");
  return tree.find("\"name\": \"" + title + "\"") != std::string::npos;
}

TEST(SwayIslandFocus, AnIslandAppearingThroughXWaylandLeavesTheFocusWhereItWas) {
  Sway sway;
  Sway::Session in_session{sway};
  KeyWindow terminal{sway, "terminal", KeyWindow::Backend::Wayland};
  // sway may not know the window's title yet the moment it shows.
  ASSERT_TRUE(eventually([&] { return sway.focus("terminal"); }, kPeers))
      << lumarel::testing::read_file(sway.dir() / "commands.log");
  Reports reports;
  const int code = run_app(reports, StartOptions{true, false}, [&](const App& app) {
    on_main(app, [app] {
      shell::show_islands(app, shell::kArming);
      return true;
    });
    unsigned long island = 0;
    ASSERT_TRUE(eventually(
        [&] {
          island = xid_of(app, "island-0");
          return x_viewable(island);
        },
        kPeers))
        << "no island on XWayland's screen";
    const std::string protocols = run_text("xprop -id " + std::to_string(island) + " WM_PROTOCOLS");
    EXPECT_EQ(protocols.find("WM_TAKE_FOCUS"), std::string::npos) << protocols;
    ASSERT_TRUE(eventually([&] { return sway_shows(sway, "Lumarel"); }, kPeers))
        << "sway never mapped the island";

    const std::string text = "islands";
    ASSERT_TRUE(sway.type(text));
    EXPECT_TRUE(eventually([&] { return terminal.keys().size() >= text.size(); }, kPeers));
    EXPECT_EQ(terminal.keys(), text) << "the island took the focus from the window typed in";
    EXPECT_TRUE(app.get_window("island-0")) << "the island went before the keys were typed";
    on_main(app, [app] {
      shell::close_islands(app);
      return true;
    });
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace lumarel_lib::display

// Runs the tests inside a private session bus with private data folders, as the display tests do,
// but in the test's own Wayland session instead of an Xvfb.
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
