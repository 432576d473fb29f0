#pragma once
// The webview application shell: builder, application handle, windows with webviews, tray icon
// and menu, page commands and events, and the asynchronous runtime.
//
// Threads: the event loop runs on the main thread. Every handle here may be used from any
// thread. Window, tray and emit calls made off the main thread are posted to one FIFO queue on
// the main thread and not awaited; queries and window builds made off the main thread wait for
// the main thread, so they must come from a thread that holds no application lock. On the main
// thread everything runs inline.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "webshell/context.hpp"
#include "webshell/types.hpp"

namespace webshell {

class Backend;
class App;
class Window;
class TrayIcon;

namespace detail {
struct AppCore;
struct WindowCore;
struct TrayCore;
struct ResolverState;
struct TimerState;
std::shared_ptr<void> state_lookup(const AppCore& core, std::type_index type);
bool state_insert(AppCore& core, std::type_index type, std::shared_ptr<void> value);
[[noreturn]] void state_missing(const char* type_name);
}  // namespace detail

// The thread pool on which the application's asynchronous commands and checks run. Workers start
// as work comes (up to the given number) and are the application's own: the end of its event
// loop waits for every queued task and joins them. Work given after that runs on the caller.
class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t threads);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs task on a worker; exceptions are written to standard error and go no further.
  void spawn(std::function<void()> task);
  // Runs task on a worker and waits for its result. Called on a worker itself, it runs inline so
  // that a full pool cannot wait on itself.
  template <class F>
  auto block_on(F&& task) -> decltype(task()) {
    using R = decltype(task());
    if (on_worker()) return task();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_raw([promise, t = std::forward<F>(task)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          t();
          promise->set_value();
        } else {
          promise->set_value(t());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future.get();
  }
  static bool on_worker();
  // Waits for every queued task to end and joins the workers (a worker that calls it is left to
  // end by itself after its task).
  void shutdown();

 private:
  void post_raw(std::function<void()> task);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A task waiting on the main loop (App::run_after). Cancelling the handle, or dropping it, before
// the task has begun means it never runs; a cancel made on the main thread always comes in time.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
  ~Timer() { cancel(); }
  Timer(Timer&& o) noexcept = default;
  // The task held before is cancelled.
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // True when the task was still waiting (it will not run now).
  bool cancel();
  // Whether the task still waits to run.
  bool pending() const;

 private:
  std::shared_ptr<detail::TimerState> s_;
};

// Answers one page command exactly once, from any thread; the answer reaches the page on the main
// thread. The first answer counts. When the last copy goes away unanswered, the call is rejected,
// so that no page waits for ever.
class Resolver {
 public:
  Resolver() = default;
  explicit Resolver(std::shared_ptr<detail::ResolverState> s) : s_(std::move(s)) {}
  void resolve(Json value) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  std::shared_ptr<detail::ResolverState> s_;
};

// How long a window that waits for its page is kept from the screen at most: a page that never
// says it is ready (broken, or its web process stuck) must not leave the user without the window.
// Pages say so within about a second even on a loaded machine.
inline constexpr std::chrono::milliseconds kPageReadyWait{2000};

struct WindowConfig {
  enum class TitleBar { Visible, Transparent };
  std::string label;
  std::string page = "index.html";  // a path under the own origin
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;  // window and webview
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool focused = true;  // takes the focus when first shown
  // False: never takes the keyboard focus, neither when shown nor when clicked, and stays out of
  // the task list and the pager; pointer input still reaches its page.
  bool accepts_focus = true;
  bool visible = true;
  bool shadow = true;
  bool hidden_title = false;
  TitleBar title_bar = TitleBar::Visible;
  std::optional<Rgba> background_color;  // window and webview
  // Shown only once its page says it has built its content (the shell command
  // "shell:window|ready"), so that it never shows half-built: a show or focus asked for before
  // waits, the window counting as visible meanwhile. A page silent for kPageReadyWait after the
  // first such show is shown as it is.
  bool waits_for_page = false;
  std::vector<std::string> init_scripts;  // run at document start, own-origin pages only
  std::function<void(const Window&, const PageLoadEvent&)> on_page_load;
};

class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}
  const std::string& label() const;
  App app() const;
  const WindowConfig& config() const;
  // False once the window has been destroyed.
  bool exists() const;
  // Whether the window is visible as of the last window call run on the main thread. Unlike
  // is_visible(), it never waits for the main thread.
  bool shown() const;

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;
  // Whether the window takes the keyboard focus from its next showing on, as the build option
  // accepts_focus says; a window shown already keeps or lacks the focus it has.
  Result<void> set_accepts_focus(bool accepts) const;
  Result<void> set_position(Position p) const;
  Result<void> set_size(Size s) const;
  // Raises the same close request as the window manager's close button; unless a handler
  // prevents it, the window is destroyed.
  Result<void> close() const;
  Result<void> start_dragging() const;
  // For a hidden window that waits for its page: the next show waits for the page to say it is
  // ready again, as a page that changes as its window shows (the panel learning its place) does.
  // The page is told first (window.__LM_AWAITED counts these), and only a word that echoes the
  // count is taken; an earlier one may have been sent before the page knew.
  Result<void> await_page() const;

  Result<bool> is_visible() const;
  Result<double> scale_factor() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<Theme> theme() const;
  Result<std::optional<Monitor>> current_monitor() const;
  // The native window (a GtkWindow* on GTK); main thread only.
  Result<void*> native_handle() const;

  // Effects, run on the main thread (inline there, queued from elsewhere).
  // Shapes the panel to its outline, width by height logical pixels, with the caret at caret x.
  Result<void> shape_panel(double width, double height, std::optional<double> caret) const;
  // Fades the window's opacity to alpha over seconds (at once for 0 or less).
  Result<void> fade(double alpha, double seconds) const;
  // Above the menu bar (the pop-up level) or only above ordinary windows (the floating level).
  Result<void> float_above_menu_bar(bool above) const;
  // An opaque fill with rounded corners behind a transparent window's page, for screens that show
  // no transparency.
  Result<void> paint_surface(Rgba fill, double radius) const;

  void on_window_event(std::function<void(const Window&, const WindowEvent&)> handler) const;
  Result<void> emit(const std::string& event, const Json& payload) const;
  // Runs a script in the window's page.
  Result<void> eval(const std::string& script) const;

  bool operator==(const Window& o) const { return core_ == o.core_; }

 private:
  friend struct detail::AppCore;
  std::shared_ptr<detail::WindowCore> core_;
};

class WebviewWindowBuilder {
 public:
  WebviewWindowBuilder(App app, std::string label, std::string page);
  WebviewWindowBuilder& title(std::string v) {
    c_.title = std::move(v);
    return *this;
  }
  WebviewWindowBuilder& inner_size(double w, double h) {
    c_.inner_size = LogicalSize{w, h};
    return *this;
  }
  WebviewWindowBuilder& position(double x, double y) {
    c_.position = LogicalPosition{x, y};
    return *this;
  }
  WebviewWindowBuilder& center() {
    c_.center = true;
    return *this;
  }
  WebviewWindowBuilder& resizable(bool v) {
    c_.resizable = v;
    return *this;
  }
  WebviewWindowBuilder& maximizable(bool v) {
    c_.maximizable = v;
    return *this;
  }
  WebviewWindowBuilder& minimizable(bool v) {
    c_.minimizable = v;
    return *this;
  }
  WebviewWindowBuilder& closable(bool v) {
    c_.closable = v;
    return *this;
  }
  WebviewWindowBuilder& decorations(bool v) {
    c_.decorations = v;
    return *this;
  }
  WebviewWindowBuilder& transparent(bool v) {
    c_.transparent = v;
    return *this;
  }
  WebviewWindowBuilder& always_on_top(bool v) {
    c_.always_on_top = v;
    return *this;
  }
  WebviewWindowBuilder& visible_on_all_workspaces(bool v) {
    c_.visible_on_all_workspaces = v;
    return *this;
  }
  WebviewWindowBuilder& focused(bool v) {
    c_.focused = v;
    return *this;
  }
  WebviewWindowBuilder& accepts_focus(bool v) {
    c_.accepts_focus = v;
    return *this;
  }
  WebviewWindowBuilder& visible(bool v) {
    c_.visible = v;
    return *this;
  }
  WebviewWindowBuilder& shadow(bool v) {
    c_.shadow = v;
    return *this;
  }
  WebviewWindowBuilder& hidden_title(bool v) {
    c_.hidden_title = v;
    return *this;
  }
  WebviewWindowBuilder& title_bar(WindowConfig::TitleBar v) {
    c_.title_bar = v;
    return *this;
  }
  WebviewWindowBuilder& waits_for_page(bool v) {
    c_.waits_for_page = v;
    return *this;
  }
  WebviewWindowBuilder& background_color(Rgba v) {
    c_.background_color = v;
    return *this;
  }
  WebviewWindowBuilder& initialization_script(std::string v) {
    c_.init_scripts.push_back(std::move(v));
    return *this;
  }
  WebviewWindowBuilder& on_page_load(std::function<void(const Window&, const PageLoadEvent&)> f) {
    c_.on_page_load = std::move(f);
    return *this;
  }
  const WindowConfig& config() const { return c_; }
  // Builds the window on the main thread (waiting for it when called elsewhere).
  Result<Window> build();

 private:
  std::shared_ptr<detail::AppCore> app_;
  WindowConfig c_;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  static MenuItem item(std::string id, std::string text) {
    return {std::move(id), std::move(text), true, false};
  }
  static MenuItem separator_item() { return {"", "", true, true}; }
  bool operator==(const MenuItem&) const = default;
};
struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

// What a tray icon shows; kept by the shell so that it can be read back.
struct TrayConfig {
  std::string id;
  std::optional<Image> icon;
  bool icon_as_template = false;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool show_menu_on_left_click = true;
};

class TrayIcon {
 public:
  explicit TrayIcon(std::shared_ptr<detail::TrayCore> core) : core_(std::move(core)) {}
  const std::string& id() const;
  App app() const;
  Result<void> set_icon(std::optional<Image> icon) const;
  Result<void> set_icon_as_template(bool v) const;
  Result<void> set_tooltip(std::optional<std::string> text) const;
  Result<void> set_menu(std::optional<Menu> menu) const;
  // The icon's rectangle, when the tray host tells it.
  Result<std::optional<Rect>> rect() const;
  // What the icon shows now (as last set).
  TrayConfig state() const;

 private:
  std::shared_ptr<detail::TrayCore> core_;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id) { c_.id = std::move(id); }
  TrayIconBuilder& icon(Image v) {
    c_.icon = std::move(v);
    return *this;
  }
  TrayIconBuilder& icon_as_template(bool v) {
    c_.icon_as_template = v;
    return *this;
  }
  TrayIconBuilder& tooltip(std::string v) {
    c_.tooltip = std::move(v);
    return *this;
  }
  TrayIconBuilder& menu(Menu v) {
    c_.menu = std::move(v);
    return *this;
  }
  TrayIconBuilder& show_menu_on_left_click(bool v) {
    c_.show_menu_on_left_click = v;
    return *this;
  }
  TrayIconBuilder& on_menu_event(std::function<void(const App&, const MenuEvent&)> f) {
    menu_handler_ = std::move(f);
    return *this;
  }
  TrayIconBuilder& on_tray_icon_event(std::function<void(const TrayIcon&, const TrayIconEvent&)> f) {
    icon_handler_ = std::move(f);
    return *this;
  }
  Result<TrayIcon> build(const App& app);

 private:
  TrayConfig c_;
  std::function<void(const App&, const MenuEvent&)> menu_handler_;
  std::function<void(const TrayIcon&, const TrayIconEvent&)> icon_handler_;
};

enum class ActivationPolicy { Regular, Accessory };

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Managed state, found by its type. manage() keeps the first value of a type.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return detail::state_insert(*core_, typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(detail::state_lookup(*core_, typeid(T)));
  }
  // A type that was never managed is a programming error: the program stops.
  template <class T>
  std::shared_ptr<T> state() const {
    auto s = try_state<T>();
    if (!s) detail::state_missing(typeid(T).name());
    return s;
  }

  Result<void> emit(const std::string& event, const Json& payload) const;
  Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) const;

  std::optional<Window> get_window(const std::string& label) const;
  // Every open window, by label.
  std::vector<Window> windows() const;

  Result<std::vector<Monitor>> available_monitors() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  // The monitor whose area holds the point (physical pixels), if any.
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;

  // Whether the rectangle {x, y, width, height} (physical pixels) lies behind a camera housing;
  // on the calling thread.
  bool behind_notch(std::array<double, 4> rect) const;
  // Whether the main display has a camera housing; on the calling thread.
  bool main_screen_has_notch() const;
  // Whether the caller runs on the main thread (where window calls run inline).
  bool on_main_thread() const;

  // The per-user data directory joined with the identifier.
  Result<std::filesystem::path> app_data_dir() const;
  std::optional<TrayIcon> tray_by_id(const std::string& id) const;

  // Ends the event loop; run() returns code.
  void exit(int code) const;
  // Starts the program again with the same arguments, after the event loop's clean-up. Refused
  // (false) once the exit has begun: by exit(), or by the loop ending otherwise.
  bool restart() const;
  // Accessory: no taskbar entry for any window.
  void set_activation_policy(ActivationPolicy p) const;
  // Posts task to the main thread's FIFO queue, also from the main thread itself.
  Result<void> run_on_main_thread(std::function<void()> task) const;
  // Runs task on the main thread once delay has passed (on the injected clock with the fake
  // backend), from any thread. An ended application gives a handle that never runs its task.
  [[nodiscard]] Timer run_after(std::chrono::nanoseconds delay, std::function<void()> task) const;
  AsyncRuntime& async_runtime() const;

  const ShellContext& context() const;
  std::string version() const { return context().version(); }

  // Runs the event loop on the calling thread (the main thread) until exit; returns the code.
  int run(std::function<void(const App&, const RunEvent&)> on_event = {}) const;

  bool operator==(const App& o) const { return core_ == o.core_; }
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

// One page command: its name, JSON arguments, the calling window and the way to answer.
struct Invoke {
  std::string command;
  Json args;
  Window window;
  Resolver resolver;
};
// Returns false when it does not know the command; the shell then answers "not found".
using CommandHandler = std::function<bool(const App&, Invoke&)>;

// A facility that comes with the shell (the updater, launch at login): it sets itself up at the
// ready event, before the application's setup step, and can manage state of its own.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Result<void> setup(const App& app) = 0;
  virtual void on_exit(const App&) {}
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.emplace_back(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  Builder& setup(std::function<Result<void>(const App&)> f) {
    setup_ = std::move(f);
    return *this;
  }
  Builder& invoke_handler(CommandHandler h) {
    handler_ = std::move(h);
    return *this;
  }
  Builder& plugin(std::shared_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  Builder& async_threads(std::size_t n) {
    threads_ = n;
    return *this;
  }
  // Makes the application from the context; the shell owns the context from here on.
  Result<App> build(std::shared_ptr<const ShellContext> context);

 private:
  std::shared_ptr<Backend> backend_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::function<Result<void>(const App&)> setup_;
  CommandHandler handler_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::size_t threads_ = 4;
};

// The bridge script injected into every own-origin page before its own scripts.
const std::string& bridge_script();

// A page's call as the bridge carries it: {"cmd":"...","args":...}.
struct BridgeMessage {
  std::string command;
  Json args = Json::object();
};
// The deepest nesting of arrays and objects a page's call may hold; no page sends more than a
// few levels, and deeper text never reaches the parser's recursion.
inline constexpr std::size_t kBridgeMaxDepth = 64;
// The longest page call read (1 MiB); the pages' calls are a few hundred bytes.
inline constexpr std::size_t kBridgeMaxBytes = 1024 * 1024;
// Reads a page's call, in time linear in its length; an error text for the page when it is
// longer than kBridgeMaxBytes, is not one JSON object with a string "cmd", nests deeper than
// kBridgeMaxDepth, or gives a key twice in one object (the value the page meant would be a
// guess).
Result<BridgeMessage> read_bridge_message(std::string_view text);

}  // namespace webshell
