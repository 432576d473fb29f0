// The application on the real GTK shell under its own Xvfb names the escape chord as a Linux
// keyboard has it: the panel's footer and the island of a running lock say Ctrl + Alt + U.
// Screenshots are kept with the others for a look by eye.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "commands.hpp"
#include "context/shell_context.hpp"
#include "lumarel/testing/wait.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "shell/panel.hpp"
#include "startup.hpp"
#include "webshell/gtk.hpp"

// Last: GTK brings in X headers whose macros reach no header of ours.
#include <gtk/gtk.h>

namespace lumarel_lib {
namespace {

using webshell::App;
using webshell::Json;
using namespace std::chrono_literals;

// The pages and the X server are peers in other processes, on a loaded machine.
constexpr auto kPeers = 60s;

// Pages answer the test through the command "report"; every other command is the application's.
class Reports {
 public:
  bool handle(const App& app, webshell::Invoke& call) {
    if (call.command != "report") return handle_command(app, call);
    {
      std::lock_guard g(mutex_);
      seen_.push_back(call.args);
    }
    cv_.notify_all();
    call.resolver.resolve(nullptr);
    return true;
  }
  std::optional<Json> wait(const std::string& stage, std::chrono::milliseconds patience) {
    std::unique_lock lk(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lk, patience, [&] {
      for (const auto& r : seen_)
        if (r.is_object() && r.value("stage", "") == stage) found = r;
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> seen_;
};

template <class F>
auto on_main(const App& app, F f) -> decltype(f()) {
  auto done = std::make_shared<std::promise<decltype(f())>>();
  auto result = done->get_future();
  EXPECT_TRUE(app.run_on_main_thread([done, f] { done->set_value(f()); }));
  return result.get();
}

// Asks the page of the window for a value (a JavaScript expression) until `done` accepts it;
// returns the last answer, null when the page never answered.
Json ask_until(const App& app, Reports& reports, const std::string& label, const std::string& expr,
               const std::function<bool(const Json&)>& done) {
  Json last;
  int n = 0;
  lumarel::testing::eventually(
      [&] {
        const std::string stage = label + " " + std::to_string(n++);
        if (auto w = app.get_window(label))
          (void)w->eval("window.__LM_BRIDGE && window.__LM_BRIDGE.invoke('report', { stage: " +
                        Json(stage).dump() + ", value: (" + expr + ") });");
        if (auto r = reports.wait(stage, 500ms)) last = (*r)["value"];
        return !last.is_null() && done(last);
      },
      kPeers);
  return last;
}

// Calls a command from the panel page and reports its answer under the stage's name.
void invoke_from_panel(const App& app, const std::string& stage, const std::string& command,
                       const Json& args) {
  const std::string report =
      "(more) => window.__LM_BRIDGE.invoke('report', Object.assign({ stage: " + Json(stage).dump() +
      " }, more))";
  ASSERT_TRUE(app.get_window("main")->eval(
      "window.__LM_BRIDGE.invoke(" + Json(command).dump() + ", " + args.dump() + ").then((value) => (" +
      report + ")({ value }), (error) => (" + report + ")({ error: String(error) }));"));
}

void screenshot(const App& app, const std::string& name) {
  const auto dir = std::filesystem::path(LUMAREL_BINARY_DIR) / "app" / "web" / "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = (dir / name).string();
  on_main(app, [path] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot) {
      gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
    return true;
  });
}

constexpr const char* kCaption =
    "(() => { const c = document.querySelector('#footer .caption'); "
    "const why = document.getElementById('why'); "
    "return c ? (why ? 'why: ' + why.textContent : c.textContent) : null; })()";
constexpr const char* kFooterKeys =
    "(() => { const ks = [...document.querySelectorAll('#footer kbd')].map((k) => k.textContent); "
    "return ks.length ? ks : null; })()";
constexpr const char* kIslandHint =
    "document.getElementById('island').dataset.state === 'locked' ? "
    "document.getElementById('hint').textContent : "
    "null";
constexpr const char* kPlatform = "window.__LM_ISLAND && window.__LM_ISLAND.platform";

// Opens the panel, locks, reads the pages and unlocks; on the body's own thread.
void panel_and_island(const App& a, Reports& reports) {
  // The panel, opened as a click on a tray icon at the top of the screen opens it.
  on_main(a, [a] {
    shell::toggle_panel(a, {700, 0, 24, 24});
    return true;
  });
  const Json caption = ask_until(a, reports, "main", kCaption, [](const Json& v) {
    return v == "Locks after 3 s · Ctrl + Alt + U unlocks";
  });
  EXPECT_EQ(caption, "Locks after 3 s · Ctrl + Alt + U unlocks");
  std::this_thread::sleep_for(500ms);  // the panel's fade in, for the picture only
  screenshot(a, "native-linux-keys-panel.png");

  invoke_from_panel(
      a, "lock", "start_lock",
      Json{{"durationSecs", 30}, {"armDelayMs", 0}, {"deviceIds", Json::array()}, {"coverScreen", false}});
  auto started = reports.wait("lock", kPeers);
  ASSERT_TRUE(started && !started->contains("error")) << (started ? started->dump() : "no answer");

  EXPECT_EQ(ask_until(a, reports, "island-0", kPlatform, [](const Json& v) { return v.is_string(); }),
            "linux");
  const Json hint =
      ask_until(a, reports, "island-0", kIslandHint, [](const Json& v) { return v == "or Ctrl + Alt + U"; });
  EXPECT_EQ(hint, "or Ctrl + Alt + U");
  const Json keys = ask_until(a, reports, "main", kFooterKeys, [](const Json& v) {
    return v == Json{"Ctrl", "Alt", "U"};
  });
  EXPECT_EQ(keys, (Json{"Ctrl", "Alt", "U"}));
  std::this_thread::sleep_for(500ms);  // the island's entrance, for the picture only
  screenshot(a, "native-linux-keys-island.png");

  // The keyboard comes back before the program ends.
  invoke_from_panel(a, "unlock", "unlock", Json::object());
  EXPECT_TRUE(reports.wait("unlock", kPeers));
  EXPECT_EQ(ask_until(a, reports, "main", "document.getElementById('lock') ? 'idle' : null",
                      [](const Json& v) { return v == "idle"; }),
            "idle");
}

TEST(LinuxKeysOnTheDisplay, ThePanelFooterAndTheIslandOfALockSayCtrlAltU) {
  Reports reports;
  auto built = configure(webshell::gtk::make_backend(), StartOptions{true, false})
                   .invoke_handler([&reports](const App& app, webshell::Invoke& call) {
                     return reports.handle(app, call);
                   })
                   .build(shell_context(run::inner(EmbeddedFiles::built_in())));
  ASSERT_TRUE(built) << built.error();
  std::thread body;
  const int code = built->run([&](const App& a, const webshell::RunEvent& e) {
    on_run_event(a, e);
    if (e.kind != webshell::RunEvent::Kind::Ready) return;
    body = std::thread([a, &reports] {
      panel_and_island(a, reports);
      a.exit(0);
    });
  });
  if (body.joinable()) body.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace lumarel_lib
