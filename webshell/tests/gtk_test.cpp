// The real backend under Xvfb: the shared interface tests, and real pages in WebKitGTK served
// from the custom scheme, talking to the shell through the bridge.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "lumarel/testing/wait.hpp"
#include "lumarel/testing/webshell/interface.hpp"
#include "lumarel/testing/webshell/under_display.hpp"
#include "webshell/gtk.hpp"

// Last: Xlib's macros (None, Bool, Status...) reach no header of ours.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace webshell {
namespace {

TEST(GtkInterface, WindowOperations) { testing::window_operations(gtk::make_backend()); }
TEST(GtkInterface, FifoFromManyThreads) { testing::fifo_from_many_threads(gtk::make_backend()); }
TEST(GtkInterface, AsyncRuntime) { testing::async_runtime(gtk::make_backend()); }
TEST(GtkInterface, SetupFailureExits) { testing::setup_failure_exits(gtk::make_backend()); }
TEST(GtkInterface, DelayedTasks) {
  testing::delayed_tasks(gtk::make_backend(), [](std::chrono::nanoseconds) {});
}

TEST(GtkWindow, ShownFollowsTheNativeWindowAfterEachCallOnTheMainThread) {
  auto app = Builder(gtk::make_backend()).build(testing::test_context());
  ASSERT_TRUE(app);
  int code = testing::run_body(*app, [](const App& a) {
    auto w = WebviewWindowBuilder(a, "main", "index.html").inner_size(300, 200).visible(false).build();
    ASSERT_TRUE(w) << w.error();
    EXPECT_FALSE(w->shown());
    // Each query waits for the main thread, after the posted call.
    ASSERT_TRUE(w->show());
    ASSERT_TRUE(w->is_visible().value());
    EXPECT_TRUE(w->shown());
    ASSERT_TRUE(w->hide());
    ASSERT_FALSE(w->is_visible().value());
    EXPECT_FALSE(w->shown());
    // Raising a hidden window shows it too.
    ASSERT_TRUE(w->set_focus());
    ASSERT_TRUE(w->is_visible().value());
    EXPECT_TRUE(w->shown());
    ASSERT_TRUE(w->close());
    // The close request queues the destruction; the second query runs after it.
    (void)w->is_visible();
    EXPECT_FALSE(w->is_visible());
    EXPECT_FALSE(w->shown());
  });
  EXPECT_EQ(code, 7);
}

constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";

// One page script plays every role; the role comes from a start-up script of its window.
constexpr const char* kMain = R"JS(
import { dep } from './dep.js';
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
const bridge = window.__LM_BRIDGE;
const report = (what, value) => bridge.invoke('report', { what, value });
const outcome = async (p) => {
  try { return { ok: true, value: await p }; } catch (e) { return { ok: false, type: typeof e, value: e }; }
};
const role = window.__ROLE;
(async () => {
  if (role === 'first') {
    const lazy = await import('./lazy.js');
    const res = await fetch('/index.html');
    await new Promise((r) => setTimeout(r, 100));
    const seen = [...violations];
    let evalBlocked = false;
    try { eval('1'); } catch (e) { evalBlocked = true; }
    localStorage.setItem('shared-key', 'from-first');
    await report('checks', {
      dep, lazy: lazy.lazy,
      policy: res.headers.get('content-security-policy'),
      allowOrigin: res.headers.get('access-control-allow-origin'),
      violations: seen, evalBlocked,
      echo: await outcome(bridge.invoke('echo', { a: [1, 2] })),
      fail: await outcome(bridge.invoke('fail', {})),
      unknown: await outcome(bridge.invoke('no_such_command', {})),
      version: await outcome(bridge.invoke('shell:app|version', {})),
      notProvided: await outcome(bridge.invoke('shell:window|set_title', { title: 'x' })),
      popup: window.open('lumarel://localhost/index.html') === null,
      startupValue: window.__LM_SHELL,
    });
    await bridge.listen('ping', (p) => report('ping', p));
    await bridge.listen('navigate', (url) => {
      setTimeout(() => report('after-navigation', location.href), 700);
      location.href = url;
    });
  } else if (role === 'second') {
    await bridge.listen('ping', (p) => report('ping', p));
    await report('checks', { stored: localStorage.getItem('shared-key') });
  } else if (role === 'hostile') {
    // Posted as they are, past the bridge script, as a page that crafts its own text can.
    const post = (text) => outcome(window.webkit.messageHandlers.__lm_bridge.postMessage(text)
      .then((reply) => JSON.parse(reply)));
    const deep = '{"cmd":"echo","args":' + '['.repeat(60000) + ']'.repeat(60000) + '}';
    const deepObjects = '{"cmd":"echo","args":' + '{"a":'.repeat(60000) + '1' + '}'.repeat(60000) + '}';
    await report('checks', {
      deep: await post(deep),
      deepObjects: await post(deepObjects),
      twice: await post('{"cmd":"echo","args":{"prefs":{"width":500,"width":640}}}'),
      nul: await post('{"cmd":"echo","args":{}}\u0000{{{{ not json'),
      after: await outcome(bridge.invoke('echo', { alive: true })),
    });
  } else if (role === 'wide') {
    // Wide messages near the length bound and past it, each timed from its post to its answer.
    const post = async (text) => {
      const start = performance.now();
      const answer = await outcome(window.webkit.messageHandlers.__lm_bridge.postMessage(text)
        .then((reply) => JSON.parse(reply)));
      return { answer, ms: performance.now() - start };
    };
    const count = (args) => '{"cmd":"count","args":' + args + '}';
    const many = (n, make) => Array.from({ length: n }, (_, i) => make(i)).join(',');
    await report('checks', {
      keys: await post(count('{' + many(100000, (i) => '"' + i.toString(36) + '":0') + '}')),
      objects: await post(count('[' + many(100000, () => '{"a":0}') + ']')),
      tooLong: await post(count('{' + many(100000, (i) => '"k' + i + '":0') + '}')),
      after: await outcome(bridge.invoke('count', { alive: true })),
    });
  } else if (role === 'outsider') {
    await report('checks', {
      listen: await outcome(bridge.invoke('shell:event|listen', { event: 'ping' })),
      echo: await outcome(bridge.invoke('echo', { b: true })),
    });
  }
})();
)JS";

std::shared_ptr<StaticContext> page_context() {
  StaticContext::Options o;
  o.policy = kPolicy;
  o.files["/index.html"] =
      "<!doctype html><html><head><meta charset=\"utf-8\"><script type=\"module\" src=\"/main.js\"></script>"
      "</head><body>page</body></html>";
  o.files["/main.js"] = kMain;
  o.files["/dep.js"] = "export const dep = 'static import';\n";
  o.files["/lazy.js"] = "export const lazy = 'dynamic import';\n";
  return std::make_shared<StaticContext>(o);
}

// What the pages reported, by window label and name.
struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::map<std::string, std::vector<Json>>> by_label;

  void add(const std::string& label, const std::string& what, Json value) {
    {
      std::lock_guard g(mutex);
      by_label[label][what].push_back(std::move(value));
    }
    cv.notify_all();
  }
  // Waits generously for the n-th report of a kind.
  std::optional<Json> wait(const std::string& label, const std::string& what, std::size_t n = 1) {
    std::unique_lock lk(mutex);
    bool got = cv.wait_for(lk, std::chrono::seconds(60), [&] { return by_label[label][what].size() >= n; });
    if (!got) return std::nullopt;
    return by_label[label][what][n - 1];
  }
  std::size_t count(const std::string& label, const std::string& what) {
    std::lock_guard g(mutex);
    return by_label[label][what].size();
  }
};

// Focus changes a window reports, in order, as the main thread saw them.
struct FocusLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<bool> seen;

  void add(bool focused) {
    {
      std::lock_guard g(mutex);
      seen.push_back(focused);
    }
    cv.notify_all();
  }
  bool wait_for(bool focused) {
    std::unique_lock lk(mutex);
    return cv.wait_for(lk, std::chrono::seconds(60),
                       [&] { return std::find(seen.begin(), seen.end(), focused) != seen.end(); });
  }
  std::vector<bool> snapshot() {
    std::lock_guard g(mutex);
    return seen;
  }
};

// Has the main thread take every X event the server sent it so far, and waits for that.
void settle_x_events(const App& a, const Window& w) {
  ASSERT_TRUE(a.run_on_main_thread([] {
    gdk_display_sync(gdk_display_get_default());
    while (gdk_events_pending()) gtk_main_iteration_do(FALSE);
  }));
  (void)w.is_visible();  // a query waits for what was posted before it
}

// A panel (transparent, undecorated, above the others, built hidden, then shown and focused)
// keeps the focus through another client's keyboard grab, as a probe for secure input takes;
// activating another X window still takes the focus away, and that is reported.
TEST(GtkFocus, PanelKeepsFocusThroughKeyboardGrabUntilAnotherWindowIsActivated) {
  auto app = Builder(gtk::make_backend()).build(testing::test_context());
  ASSERT_TRUE(app) << app.error();
  auto log = std::make_shared<FocusLog>();
  int code = testing::run_body(*app, [log](const App& a) {
    auto w = WebviewWindowBuilder(a, "main", "index.html")
                 .title("Panel")
                 .inner_size(380, 560)
                 .visible(false)
                 .resizable(false)
                 .decorations(false)
                 .transparent(true)
                 .always_on_top(true)
                 .shadow(false)
                 .build();
    ASSERT_TRUE(w) << w.error();
    w->on_window_event([log](const Window&, const WindowEvent& e) {
      if (e.kind == WindowEvent::Kind::Focused) log->add(e.focused);
    });
    ASSERT_TRUE(w->show());
    ASSERT_TRUE(w->unminimize());
    ASSERT_TRUE(w->set_focus());
    ASSERT_TRUE(log->wait_for(true)) << "the shown panel never got the focus";

    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const ::Window root = DefaultRootWindow(x);
    // Another client grabs the keyboard for a moment and lets go.
    ASSERT_EQ(XGrabKeyboard(x, root, False, GrabModeAsync, GrabModeSync, CurrentTime), GrabSuccess);
    XUngrabKeyboard(x, CurrentTime);
    XSync(x, False);
    settle_x_events(a, *w);
    EXPECT_EQ(log->snapshot(), std::vector<bool>{true}) << "a keyboard grab was reported as focus changes";

    // Another window of another client is activated: that is a real loss of focus.
    ::Window other = XCreateSimpleWindow(x, root, 600, 100, 200, 200, 0, 0, 0);
    XSelectInput(x, other, StructureNotifyMask);
    XMapRaised(x, other);
    XEvent ev;
    do XNextEvent(x, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(x, other, RevertToParent, CurrentTime);
    XSync(x, False);
    EXPECT_TRUE(log->wait_for(false)) << "activating another window was not reported as a focus loss";
    settle_x_events(a, *w);
    EXPECT_EQ(log->snapshot(), (std::vector<bool>{true, false}));
    XDestroyWindow(x, other);
    XCloseDisplay(x);
  });
  EXPECT_EQ(code, 7);
}

TEST(GtkPage, BridgeSchemePolicyStorageEventsAndRefusals) {
  auto reports = std::make_shared<Reports>();
  std::mutex loads_mutex;
  std::vector<std::string> loads;
  auto app = Builder(gtk::make_backend())
                 .invoke_handler([reports](const App&, Invoke& call) {
                   if (call.command == "report") {
                     reports->add(call.window.label(), call.args["what"], call.args["value"]);
                     call.resolver.resolve(nullptr);
                   } else if (call.command == "echo") {
                     // Answered from another thread; the page still gets it.
                     std::thread([r = call.resolver, args = call.args] { r.resolve(args); }).detach();
                   } else if (call.command == "fail") {
                     call.resolver.reject("it went wrong");
                   } else {
                     return false;
                   }
                   return true;
                 })
                 .build(page_context());
  ASSERT_TRUE(app) << app.error();
  auto window = [&](const App& a, const char* label, const char* role) {
    return WebviewWindowBuilder(a, label, "index.html")
        .inner_size(400, 300)
        .initialization_script(std::string("window.__ROLE = '") + role + "';")
        .initialization_script("window.__LM_SHELL = 'panel';")
        .on_page_load([&](const Window&, const PageLoadEvent& e) {
          std::lock_guard g(loads_mutex);
          loads.push_back(e.url);
        })
        .build();
  };
  int code = testing::run_body(*app, [&](const App& a) {
    ASSERT_TRUE(window(a, "main", "first"));
    auto checks = reports->wait("main", "checks");
    ASSERT_TRUE(checks) << "the first page never reported";
    auto& c = *checks;
    EXPECT_EQ(c["dep"], "static import");
    EXPECT_EQ(c["lazy"], "dynamic import");
    EXPECT_EQ(c["policy"], kPolicy);
    EXPECT_EQ(c["allowOrigin"], "lumarel://localhost");
    EXPECT_EQ(c["violations"], Json::array());
    EXPECT_EQ(c["evalBlocked"], true);  // the policy is enforced, not only sent
    EXPECT_EQ(c["echo"], (Json{{"ok", true}, {"value", {{"a", {1, 2}}}}}));
    EXPECT_EQ(c["fail"], (Json{{"ok", false}, {"type", "string"}, {"value", "it went wrong"}}));
    EXPECT_EQ(c["unknown"],
              (Json{{"ok", false}, {"type", "string"}, {"value", "command no_such_command not found"}}));
    EXPECT_EQ(c["version"], (Json{{"ok", true}, {"value", "1.1.0"}}));
    EXPECT_EQ(c["notProvided"]["ok"], false);
    EXPECT_EQ(c["popup"], true);
    EXPECT_EQ(c["startupValue"], "panel");

    ASSERT_TRUE(window(a, "welcome", "second"));
    auto second = reports->wait("welcome", "checks");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["stored"], "from-first");  // one website data store for every window

    // Sent to one window, an event reaches only that one; sent to all, both.
    ASSERT_TRUE(a.emit_to("main", "ping", Json{{"n", 1}}));
    ASSERT_EQ(reports->wait("main", "ping"), (Json{{"n", 1}}));
    ASSERT_TRUE(a.emit("ping", 2));
    ASSERT_EQ(reports->wait("welcome", "ping"), Json(2));
    ASSERT_EQ(reports->wait("main", "ping", 2), Json(2));
    EXPECT_EQ(reports->count("welcome", "ping"), 1u);

    // A window whose label no glob matches may call application commands, not shell ones.
    ASSERT_TRUE(window(a, "main2", "outsider"));
    auto outsider = reports->wait("main2", "checks");
    ASSERT_TRUE(outsider);
    EXPECT_EQ((*outsider)["listen"]["ok"], false);
    EXPECT_EQ((*outsider)["listen"]["type"], "string");
    EXPECT_NE((*outsider)["listen"]["value"].get<std::string>().find("shell:event|listen"),
              std::string::npos);
    EXPECT_EQ((*outsider)["echo"]["ok"], true);

    // Navigation to another origin is refused; the page stays where it was.
    ASSERT_TRUE(a.emit_to("main", "navigate", "https://example.invalid/elsewhere"));
    auto after = reports->wait("main", "after-navigation");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, "lumarel://localhost/index.html");
    std::lock_guard g(loads_mutex);
    for (auto& url : loads) EXPECT_TRUE(is_own_origin(url)) << url;
  });
  EXPECT_EQ(code, 7);
}

// A page that posts a message nested 60,000 deep, one with a key given twice, or one with a NUL
// before its stray text, gets an error; the program lives on and answers the page's next call.
TEST(GtkPage, HostileMessagesAreAnsweredWithAnError) {
  auto reports = std::make_shared<Reports>();
  auto echoed = std::make_shared<std::atomic<int>>(0);
  auto app = Builder(gtk::make_backend())
                 .invoke_handler([reports, echoed](const App&, Invoke& call) {
                   if (call.command == "report") {
                     reports->add(call.window.label(), call.args["what"], call.args["value"]);
                     call.resolver.resolve(nullptr);
                   } else if (call.command == "echo") {
                     ++*echoed;
                     call.resolver.resolve(call.args);
                   } else {
                     return false;
                   }
                   return true;
                 })
                 .build(page_context());
  ASSERT_TRUE(app) << app.error();
  int code = testing::run_body(*app, [&](const App& a) {
    ASSERT_TRUE(WebviewWindowBuilder(a, "main", "index.html")
                    .inner_size(400, 300)
                    .initialization_script("window.__ROLE = 'hostile';")
                    .build());
    auto checks = reports->wait("main", "checks");
    ASSERT_TRUE(checks) << "the page never reported";
    auto& c = *checks;
    for (const char* name : {"deep", "deepObjects"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(c[name]["ok"], true) << "the page got an answer: " << c[name].dump();
      EXPECT_EQ(c[name]["value"]["ok"], false);
      EXPECT_EQ(c[name]["value"]["error"], "malformed bridge message: nested deeper than 64 levels");
    }
    EXPECT_EQ(c["twice"]["value"],
              (Json{{"ok", false}, {"error", "malformed bridge message: the key \"width\" is given twice"}}));
    // The message is read whole: what follows a NUL is part of it.
    EXPECT_EQ(c["nul"]["value"], (Json{{"ok", false}, {"error", "malformed bridge message"}}));
    EXPECT_EQ(c["after"], (Json{{"ok", true}, {"value", {{"alive", true}}}}));
    EXPECT_EQ(echoed->load(), 1) << "only the well-formed call reached the handler";
  });
  EXPECT_EQ(code, 7);
}

// Wide messages a page posts, 100,000 keys or 100,000 small objects in a megabyte, are answered
// at once, and a longer one with an error naming the bound. The bound on the time only catches a
// quadratic reading, which held the program a minute; the reading's own pace is checked against
// the JSON library in the bridge's test.
TEST(GtkPage, WideMessagesAreAnsweredAtOnce) {
  auto reports = std::make_shared<Reports>();
  auto app = Builder(gtk::make_backend())
                 .invoke_handler([reports](const App&, Invoke& call) {
                   if (call.command == "report") {
                     reports->add(call.window.label(), call.args["what"], call.args["value"]);
                     call.resolver.resolve(nullptr);
                   } else if (call.command == "count") {
                     call.resolver.resolve(call.args.size());
                   } else {
                     return false;
                   }
                   return true;
                 })
                 .build(page_context());
  ASSERT_TRUE(app) << app.error();
  int code = testing::run_body(*app, [&](const App& a) {
    ASSERT_TRUE(WebviewWindowBuilder(a, "main", "index.html")
                    .inner_size(400, 300)
                    .initialization_script("window.__ROLE = 'wide';")
                    .build());
    auto checks = reports->wait("main", "checks");
    ASSERT_TRUE(checks) << "the page never reported";
    auto& c = *checks;
    const struct {
      const char* name;
      Json answer;
    } posts[] = {
        {"keys", Json{{"ok", true}, {"value", 100000}}},
        {"objects", Json{{"ok", true}, {"value", 100000}}},
        {"tooLong", Json{{"ok", false}, {"error", "malformed bridge message: longer than 1048576 bytes"}}},
    };
    for (const auto& p : posts) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(c[p.name]["answer"], (Json{{"ok", true}, {"value", p.answer}}));
      EXPECT_LT(c[p.name]["ms"].get<double>(), 20000);
    }
    EXPECT_EQ(c["after"], (Json{{"ok", true}, {"value", 1}}));
  });
  EXPECT_EQ(code, 7);
}

// A task on the main thread that throws is reported; the tasks after it still run.
TEST(GtkQueue, ATaskThatThrowsLeavesTheQueueRunning) {
  auto app = Builder(gtk::make_backend()).build(testing::test_context());
  ASSERT_TRUE(app);
  ::testing::internal::CaptureStderr();
  int code = testing::run_body(*app, [](const App& a) {
    std::atomic<int> ran{0};
    ASSERT_TRUE(a.run_on_main_thread([] { throw std::runtime_error("the task broke"); }));
    ASSERT_TRUE(a.run_on_main_thread([&] { ++ran; }));
    ASSERT_TRUE(lumarel::testing::eventually([&] { return ran.load() == 1; }));
    // The queue still takes new work once the batch with the throwing task has passed.
    ASSERT_TRUE(a.run_on_main_thread([&] { ++ran; }));
    ASSERT_TRUE(lumarel::testing::eventually([&] { return ran.load() == 2; }));
  });
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 7);
  EXPECT_NE(said.find("a task on the main thread failed: the task broke"), std::string::npos) << said;
}

// SIGTERM ends the run as a quit does: the exit steps run and the run returns 0.
TEST(GtkQueue, SigtermEndsTheRunLikeAQuit) {
  auto app = Builder(gtk::make_backend()).build(testing::test_context());
  ASSERT_TRUE(app);
  std::atomic<bool> exit_seen{false};
  std::thread body;
  int code = app->run([&](const App&, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Exit) exit_seen = true;
    if (e.kind != RunEvent::Kind::Ready) return;
    body = std::thread([] { ::kill(::getpid(), SIGTERM); });
  });
  if (body.joinable()) body.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exit_seen.load());
}

}  // namespace
}  // namespace webshell
