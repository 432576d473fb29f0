#pragma once
// The shell's common core, shared by every backend: registries, the main-thread hops, command
// routing and event delivery.

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "webshell/backend.hpp"

namespace webshell::detail {

inline constexpr const char* kEnded = "the application has ended";

struct WindowCore {
  std::weak_ptr<AppCore> app;
  WindowConfig config;
  std::atomic<bool> alive{true};
  // Whether the native window is visible, refreshed on the main thread after every window
  // operation, so that other threads can read it without a hop there.
  std::atomic<bool> shown{false};
  // Main thread only.
  std::unique_ptr<NativeWindow> native;
  std::vector<std::function<void(const Window&, const WindowEvent&)>> handlers;
  std::map<std::string, std::set<std::uint64_t>> listeners;
  // A window that waits for its page (WindowConfig::waits_for_page) keeps the show and focus
  // asked for until the page says it is ready, or until the wait runs out. Main thread only,
  // but for wait_gen, which moves on when the wait ends so that its timer does nothing.
  bool page_ready = true;
  bool show_held = false, focus_held = false, waiting = false;
  // How many times a hidden window was told to wait for its page again; the page echoes the count
  // it has seen (window.__LM_AWAITED), so that a word sent before it saw the last one is not taken
  // for an answer to it. Main thread only.
  std::uint64_t awaited = 0;
  std::atomic<std::uint64_t> wait_gen{0};
  // Visible, or held to be shown once its page is ready; main thread only.
  bool visible_now() const { return show_held || (native && native->is_visible()); }
};

struct TrayCore {
  std::weak_ptr<AppCore> app;
  std::string id;
  mutable std::mutex mutex;
  TrayConfig config;  // under mutex
  // Main thread only.
  std::unique_ptr<NativeTray> native;
  std::function<void(const App&, const MenuEvent&)> menu_handler;
  std::function<void(const TrayIcon&, const TrayIconEvent&)> icon_handler;
};

struct ResolverState {
  std::weak_ptr<AppCore> app;
  std::string command;
  std::function<void(bool, const std::string&)> reply;
  std::atomic<bool> answered{false};
  void answer(bool ok, std::string body);
  ~ResolverState();
};

// One run_after task: waiting, begun or cancelled; the task is taken out when it begins.
struct TimerState {
  std::mutex mutex;
  bool waiting = true;         // under mutex
  std::function<void()> task;  // under mutex
  // On the main thread: runs the task unless it was cancelled.
  void fire();
  bool cancel();
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<const ShellContext> context;
  std::unique_ptr<AsyncRuntime> runtime;
  std::function<Result<void>(const App&)> setup;
  CommandHandler handler;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::function<void(const App&, const RunEvent&)> run_handler;

  mutable std::mutex states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  mutable std::mutex registry_mutex;
  std::map<std::string, std::shared_ptr<WindowCore>> windows;
  std::map<std::string, std::shared_ptr<TrayCore>> trays;

  std::atomic<bool> accessory{false};
  // How the run ends. A restart counts only when asked for before the exit began (App::exit, or
  // the loop ending on its own): an update finishing while the application quits must not start
  // it again.
  enum class Ending { Running, Exiting, Restarting };
  std::atomic<Ending> ending{Ending::Running};
  // Marks the exit as begun unless a restart was asked for first.
  void begin_exit() {
    auto running = Ending::Running;
    ending.compare_exchange_strong(running, Ending::Exiting);
  }
  std::atomic<std::uint64_t> next_listener{1};

  App app() { return App(shared_from_this()); }

  // Runs task on the main thread: inline there, posted (not awaited) elsewhere.
  Result<void> ui(std::function<void()> task);
  // Runs f on the main thread and waits for its result.
  template <class T>
  Result<T> sync(std::function<Result<T>()> f) {
    if (backend->on_main_thread()) return f();
    if (!backend->accepting()) return platform::unexpected(std::string(kEnded));
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    // The task holds the only reference: a loop that ends and drops it breaks the promise, which
    // ends the wait below. A reference kept here would wait for ever.
    backend->post([promise = std::move(promise), f = std::move(f)] { promise->set_value(f()); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return platform::unexpected(std::string(kEnded));
    }
  }

  Result<Window> create_window(const WindowConfig& config);
  void destroy_window(const std::shared_ptr<WindowCore>& w);
  void window_event(const std::shared_ptr<WindowCore>& w, const WindowEvent& e);
  // Keeps a show (and focus) of a window whose page is not ready yet, starting the wait's bound;
  // false when the page is ready and the call can go ahead. Main thread.
  bool hold_for_page(const std::shared_ptr<WindowCore>& w, bool show, bool focus);
  // The page is ready (it said so, or the wait ran out): what was held is done. Main thread.
  void page_ready(const std::shared_ptr<WindowCore>& w, bool waited_out);
  void invoke(const std::shared_ptr<WindowCore>& w, const std::string& page_url, const std::string& command,
              Json args, std::function<void(bool, const std::string&)> reply);
  void shell_command(const std::shared_ptr<WindowCore>& w, const std::string& name, const Json& args,
                     const Resolver& r);
  Result<void> emit(std::optional<std::string> target, const std::string& event, Json payload);
  void ready();
  // After the event loop: the exit event, plugins' clean-up, windows and trays closed, handlers
  // dropped (they hold the application), the async workers' queued tasks run and the workers
  // joined, then a restart when one was asked for before the exit began.
  void finish(int code);
  void shutdown();
};

}  // namespace webshell::detail
