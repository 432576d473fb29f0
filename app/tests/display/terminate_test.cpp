// The application on the real GTK shell under its own Xvfb, ended by SIGTERM (as a logout or a
// service manager ends it) right after an island preference changed: the change is saved.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "lumarel/testing/webshell/under_display.hpp"
#include "shell/island_prefs.hpp"
#include "startup.hpp"
#include "webshell/gtk.hpp"

namespace lumarel_lib {
namespace {

using webshell::App;

std::shared_ptr<webshell::StaticContext> context() {
  webshell::StaticContext::Options o;
  o.identifier = "app.lumarel.terminate-test";
  for (const char* page : {"/index.html", "/island.html", "/overlay.html", "/welcome.html"})
    o.files[page] = "<!doctype html><title>t</title>";
  return std::make_shared<webshell::StaticContext>(o);
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Terminate, SigtermRightAfterAnIslandChangeKeepsTheChange) {
  auto built = configure(webshell::gtk::make_backend(), StartOptions{true, false}).build(context());
  ASSERT_TRUE(built) << built.error();
  const App app = *built;
  const auto file = app.app_data_dir().value() / "island.json";
  std::filesystem::remove(file);

  std::thread body;
  const int code = app.run([&](const App& a, const webshell::RunEvent& e) {
    on_run_event(a, e);
    if (e.kind != webshell::RunEvent::Kind::Ready) return;
    body = std::thread([a] {
      // The change is stored once this returns; its save is still waiting for its delay.
      auto changed = std::make_shared<std::promise<void>>();
      ASSERT_TRUE(a.run_on_main_thread([a, changed] {
        shell::set_island_prefs(a, shell::IslandPrefs{560.0, 12.0, std::nullopt, shell::Layer::Windows});
        changed->set_value();
      }));
      changed->get_future().wait();
      ::kill(::getpid(), SIGTERM);
    });
  });
  if (body.joinable()) body.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_all(file), R"({"width":560,"radius":12,"scale":null,"layer":"windows"})");
}

}  // namespace
}  // namespace lumarel_lib
