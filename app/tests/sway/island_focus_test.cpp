// The islands of the real application on the real GTK shell in a Wayland session: a headless
// sway, the application through XWayland as on any Wayland desktop, and a native Wayland window
// the user types in. An island appearing takes no focus from that window.

#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "../display/display_support.hpp"
#include "lumarel/testing/sway.hpp"
#include "shell/islands.hpp"
#include "sway_main.hpp"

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
