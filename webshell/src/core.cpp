/*
 * Joins the backend's native windows and tray icons to the application's handlers. Native
 * callbacks reach Sink and TraySinkImpl, which hold their cores weakly and forward into AppCore,
 * where page commands, events and page readiness are handled. The public handles Window, TrayIcon
 * and App move work onto the main thread, through ui() without waiting or through sync() waiting
 * for a result. The window and tray registries are shared under registry_mutex. App::run drives
 * the backend loop: ready() runs when it starts, and finish() runs after it returns to tear
 * everything down and restart if that was asked for.
 */
#include "core.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace webshell {
namespace detail {

namespace {

// Receives one native window's callbacks. Because it holds the WindowCore only weakly, the
// callbacks do nothing once the core is freed. invoke is the exception: it still answers, so the
// page's promise is rejected instead of being left open.
class Sink final : public WindowSink {
 public:
  explicit Sink(std::weak_ptr<WindowCore> w) : w_(std::move(w)) {}
  void page_load(const PageLoadEvent& event) override {
    auto w = w_.lock();
    if (!w || !w->config.on_page_load) return;
    w->config.on_page_load(Window(w), event);
  }
  void window_event(const WindowEvent& event) override {
    auto w = w_.lock();
    if (!w) return;
    if (auto app = w->app.lock()) app->window_event(w, event);
  }
  void invoke(const std::string& page_url, const std::string& command, Json args,
              std::function<void(bool, const std::string&)> reply) override {
    auto w = w_.lock();
    auto app = w ? w->app.lock() : nullptr;
    if (!app) {
      reply(false, "the window is gone");
      return;
    }
    app->invoke(w, page_url, command, std::move(args), std::move(reply));
  }

 private:
  std::weak_ptr<WindowCore> w_;
};

// Menu events need the application alive because their handler receives the App, while icon events
// need only the tray core.
class TraySinkImpl final : public TraySink {
 public:
  explicit TraySinkImpl(std::weak_ptr<TrayCore> t) : t_(std::move(t)) {}
  void menu_event(const std::string& item_id) override {
    auto t = t_.lock();
    auto app = t ? t->app.lock() : nullptr;
    if (app && t->menu_handler) t->menu_handler(app->app(), MenuEvent{item_id});
  }
  void icon_event(const TrayIconEvent& event) override {
    auto t = t_.lock();
    if (t && t->icon_handler) t->icon_handler(TrayIcon(t), event);
  }

 private:
  std::weak_ptr<TrayCore> t_;
};

}  // namespace

// Only the first answer counts, because answered is flipped atomically. On the main thread the
// reply goes out at once. From another thread it is posted, and if the loop has stopped accepting
// work the reply is dropped.
void ResolverState::answer(bool ok, std::string body) {
  if (answered.exchange(true)) return;
  auto core = app.lock();
  if (!core) return;
  auto deliver = [reply = std::move(reply), ok, body = std::move(body)] { reply(ok, body); };
  if (core->backend->on_main_thread()) {
    deliver();
  } else if (core->backend->accepting()) {
    core->backend->post(std::move(deliver));
  }
}

// Dropping the last Resolver without answering rejects the command, so the page's promise always
// settles while the application lives.
ResolverState::~ResolverState() {
  if (!answered.load()) answer(false, "command " + command + " was not answered");
}

// Runs the task inline on the main thread and queues it otherwise. The caller never waits for it.
// Once the loop stops accepting work, the error kEnded is returned and the task is not run.
Result<void> AppCore::ui(std::function<void()> task) {
  if (backend->on_main_thread()) {
    task();
    return {};
  }
  if (!backend->accepting()) return platform::unexpected(std::string(kEnded));
  backend->post(std::move(task));
  return {};
}

// Reached through WebviewWindowBuilder::build on the main thread. The window is registered only
// after the native window was created, so a failed creation leaves no entry behind.
Result<Window> AppCore::create_window(const WindowConfig& config) {
  {
    std::lock_guard g(registry_mutex);
    if (windows.count(config.label))
      return platform::unexpected("a window labelled " + config.label + " already exists");
  }
  if (config.label.empty()) return platform::unexpected(std::string("a window needs a label"));
  auto w = std::make_shared<WindowCore>();
  w->app = weak_from_this();
  w->config = config;
  // A window that waits for its page is built hidden; its first show waits like any other.
  const bool waits = config.waits_for_page && backend->pages_say_ready();
  auto native_config = config;
  if (waits) native_config.visible = false;
  auto native = backend->create_window(native_config, std::make_shared<Sink>(w));
  if (!native) return platform::unexpected(native.error());
  w->native = std::move(native.value());
  w->page_ready = !waits;
  if (accessory.load()) w->native->set_skip_taskbar(true);
  // The configured initial show is held until the page is ready, and focus is held with it only if
  // the window takes focus.
  if (waits && config.visible) hold_for_page(w, true, config.focused && config.accepts_focus);
  w->shown = w->visible_now();
  {
    std::lock_guard g(registry_mutex);
    windows[config.label] = w;
  }
  return Window(w);
}

// Returns false when the page is ready, so the caller acts now. Otherwise it records the held show
// and focus, OR-ing them with earlier requests, and starts one timeout per wait. The captured
// wait_gen lets a later page_ready, which increments it, both stop the timeout from acting and
// make the second callback report that the wait no longer matters.
bool AppCore::hold_for_page(const std::shared_ptr<WindowCore>& w, bool show, bool focus) {
  if (w->page_ready) return false;
  w->show_held = w->show_held || show;
  w->focus_held = w->focus_held || focus;
  if (std::exchange(w->waiting, true)) return true;
  const std::uint64_t gen = w->wait_gen.load();
  const std::weak_ptr<WindowCore> weak = w;
  const std::weak_ptr<AppCore> self = weak_from_this();
  backend->post_after(
      kPageReadyWait,
      [weak, self, gen] {
        auto w = weak.lock();
        auto app = self.lock();
        if (!w || !app || w->wait_gen.load() != gen || !w->alive.load()) return;
        app->page_ready(w, true);
      },
      [weak, gen] {
        auto w = weak.lock();
        return w && w->alive.load() && w->wait_gen.load() == gen;
      });
  return true;
}

// Runs once per wait. waited_out is true when the kPageReadyWait timeout fired and false when the
// page sent window|ready. Incrementing wait_gen retires the pending timeout, and held show and
// focus are applied only if the window still exists.
void AppCore::page_ready(const std::shared_ptr<WindowCore>& w, bool waited_out) {
  if (w->page_ready) return;
  w->page_ready = true;
  w->waiting = false;
  ++w->wait_gen;
  const bool show = std::exchange(w->show_held, false);
  const bool focus = std::exchange(w->focus_held, false);
  if (waited_out && (show || focus))
    std::fprintf(stderr, "window %s shown before its page said it was ready: no word from it in %lld ms\n",
                 w->config.label.c_str(), static_cast<long long>(kPageReadyWait.count()));
  if (!w->alive.load() || !w->native) return;
  if (show) w->native->show();
  if (focus) w->native->focus();
  w->shown = w->visible_now();
}

// alive is exchanged so destruction runs once. The registry entry is erased only if it is this
// very core, so a newer window that took the same label is kept. Handlers run on a copy and are
// then cleared, together with listeners and the page-load callback, to release what they capture
// before the native window goes.
void AppCore::destroy_window(const std::shared_ptr<WindowCore>& w) {
  if (!w->alive.exchange(false)) return;
  w->shown = false;
  {
    std::lock_guard g(registry_mutex);
    auto it = windows.find(w->config.label);
    if (it != windows.end() && it->second == w) windows.erase(it);
  }
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Kind::Destroyed;
  auto handlers = w->handlers;
  for (auto& h : handlers) h(Window(w), destroyed);
  w->handlers.clear();
  w->listeners.clear();
  w->config.on_page_load = nullptr;
  w->native.reset();
}

// prevented_ is a shared bool, so a handler that calls prevent_close on its reference is seen here
// after all handlers have run.
void AppCore::window_event(const std::shared_ptr<WindowCore>& w, const WindowEvent& e) {
  if (!w->alive.load()) return;
  auto handlers = w->handlers;  // a handler may add another
  for (auto& h : handlers) h(Window(w), e);
  if (e.kind == WindowEvent::Kind::CloseRequested && !e.close_prevented()) {
    // Destroyed from the queue, never from inside the native window's own signal.
    auto self = shared_from_this();
    backend->post([self, w] { self->destroy_window(w); });
  }
}

// The Resolver becomes the state's only owner once state is reset, so the state's destructor
// rejects the command when every copy is gone unanswered. Commands prefixed shell: are checked
// against capabilities; all others require the own origin. The application handler returns true
// when it took the command, and an exception it throws rejects it with its text.
void AppCore::invoke(const std::shared_ptr<WindowCore>& w, const std::string& page_url,
                     const std::string& command, Json args,
                     std::function<void(bool, const std::string&)> reply) {
  auto state = std::make_shared<ResolverState>();
  state->app = weak_from_this();
  state->command = command;
  state->reply = std::move(reply);
  Resolver r(state);
  state.reset();
  const bool local = is_own_origin(page_url);
  static const std::string prefix = "shell:";
  if (command.rfind(prefix, 0) == 0) {
    auto name = command.substr(prefix.size());
    auto allowed = context->check_shell_command(name, w->config.label, local);
    if (!allowed) {
      r.reject(allowed.error());
      return;
    }
    shell_command(w, name, args, r);
    return;
  }
  // Application commands are only for the application's own pages.
  if (!local) {
    r.reject("command " + command + " is not allowed from " + page_url);
    return;
  }
  Invoke call{command, std::move(args), Window(w), r};
  bool handled = false;
  if (handler) {
    try {
      handled = handler(app(), call);
    } catch (const std::exception& e) {
      r.reject(e.what());
      return;
    }
  }
  if (!handled) r.reject("command " + command + " not found");
}

void AppCore::shell_command(const std::shared_ptr<WindowCore>& w, const std::string& name, const Json& args,
                            const Resolver& r) {
  // Yields the string at key, or nothing when args is not an object or the value is missing or not
  // a string.
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  if (name == "app|version") {
    r.resolve(context->version());
  } else if (name == "event|listen") {
    auto event = text_arg("event");
    if (!event) return r.reject("invalid args `event` for command shell:event|listen");
    // Listener ids come from one counter shared by all windows, so an id is unique across the
    // application.
    auto id = next_listener.fetch_add(1);
    w->listeners[*event].insert(id);
    r.resolve(id);
  } else if (name == "event|unlisten") {
    auto event = text_arg("event");
    // Unlistening an unknown event or id still resolves, so a repeated unlisten does nothing
    // harmful.
    if (!event || !args.contains("id") || !args["id"].is_number_unsigned())
      return r.reject("invalid args for command shell:event|unlisten");
    auto it = w->listeners.find(*event);
    if (it != w->listeners.end()) {
      it->second.erase(args["id"].get<std::uint64_t>());
      if (it->second.empty()) w->listeners.erase(it);
    }
    r.resolve(nullptr);
  } else if (name == "window|ready") {
    // seen defaults to 0. After two await_page calls, awaited is 2: a message carrying 1 leaves
    // the window waiting, and one carrying 2 or more makes it ready.
    std::uint64_t seen = 0;
    if (args.is_object() && args.contains("awaited") && args["awaited"].is_number_unsigned())
      seen = args["awaited"].get<std::uint64_t>();
    // A word sent before the page learnt that its window waits for it again answers nothing.
    if (seen >= w->awaited) page_ready(w, false);
    r.resolve(nullptr);
  } else if (name == "window|start_dragging") {
    if (w->native) w->native->start_dragging();
    r.resolve(nullptr);
  } else {
    r.reject("command shell:" + name + " not found");
  }
}

// Runs on the main thread. The backend is told of every emit, and a window's page receives the
// event only if it listens for it. A missing target means all windows. The windows are collected
// under the lock and delivered to outside it.
Result<void> AppCore::emit(std::optional<std::string> target, const std::string& event, Json payload) {
  auto self = shared_from_this();
  return ui([self, target = std::move(target), event, payload = std::move(payload)] {
    self->backend->emitted(target, event, payload);
    std::vector<std::shared_ptr<WindowCore>> ws;
    {
      std::lock_guard g(self->registry_mutex);
      for (auto& [label, w] : self->windows)
        if (!target || *target == label) ws.push_back(w);
    }
    for (auto& w : ws)
      if (w->native && w->listeners.count(event)) w->native->deliver_event(event, payload);
  });
}

// Plugin setups run in order, then the application's setup. The first failure is printed and quits
// the loop with code 1, skipping the rest and the Ready event.
void AppCore::ready() {
  auto a = app();
  for (auto& p : plugins) {
    auto r = p->setup(a);
    if (!r) {
      std::fprintf(stderr, "error while running setup of plugin %s: %s\n", p->name().c_str(),
                   r.error().c_str());
      backend->quit(1);
      return;
    }
  }
  if (setup) {
    auto r = setup(a);
    if (!r) {
      std::fprintf(stderr, "error while running setup: %s\n", r.error().c_str());
      backend->quit(1);
      return;
    }
  }
  if (run_handler) run_handler(a, RunEvent{RunEvent::Kind::Ready, 0});
}

// Cores are collected under the lock and destroyed outside it, because destroy_window takes
// registry_mutex itself and removes each window from the registry. The handlers are then dropped
// to release their captures.
void AppCore::shutdown() {
  std::vector<std::shared_ptr<WindowCore>> ws;
  std::vector<std::shared_ptr<TrayCore>> ts;
  {
    std::lock_guard g(registry_mutex);
    for (auto& [l, w] : windows) ws.push_back(w);
    for (auto& [i, t] : trays) ts.push_back(t);
    trays.clear();
  }
  for (auto& w : ws) destroy_window(w);
  for (auto& t : ts) {
    t->native.reset();
    t->menu_handler = nullptr;
    t->icon_handler = nullptr;
  }
  setup = nullptr;
  handler = nullptr;
  run_handler = nullptr;
}

// Order matters: exiting is marked first, then the Exit event, plugins' on_exit and the teardown
// run. The restart happens only after the runtime has stopped.
void AppCore::finish(int code) {
  begin_exit();
  auto a = app();
  if (run_handler) run_handler(a, RunEvent{RunEvent::Kind::Exit, code});
  for (auto& p : plugins) p->on_exit(a);
  shutdown();
  // The loop has stopped taking work, so a queued task that asks for the main thread is told the
  // application has ended and cannot hold this up.
  runtime->shutdown();
  if (ending.load() == Ending::Restarting) backend->restart();
}

std::shared_ptr<void> state_lookup(const AppCore& core, std::type_index type) {
  std::lock_guard g(core.states_mutex);
  auto it = core.states.find(type);
  return it == core.states.end() ? nullptr : it->second;
}

// The first value stored for a type is kept; a second insert of the same type returns false and
// leaves it.
bool state_insert(AppCore& core, std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard g(core.states_mutex);
  return core.states.emplace(type, std::move(value)).second;
}

// Asking for a type that was never managed prints the type and aborts the process.
void state_missing(const char* type_name) {
  std::fprintf(stderr, "state not managed for the type %s: manage it before asking for it\n", type_name);
  std::abort();
}

}  // namespace detail

using detail::AppCore;

// ---- Resolver

void Resolver::resolve(Json value) const {
  // A default Resolver, with no state, ignores answers and counts as answered.
  if (s_) s_->answer(true, value.dump());
}
void Resolver::reject(std::string error) const {
  if (s_) s_->answer(false, std::move(error));
}
bool Resolver::answered() const { return !s_ || s_->answered.load(); }

// ---- Window

const std::string& Window::label() const { return core_->config.label; }
const WindowConfig& Window::config() const { return core_->config; }
bool Window::exists() const { return core_->alive.load(); }
bool Window::shown() const { return core_->shown.load(); }
App Window::app() const { return App(core_->app.lock()); }

namespace {

std::string gone(const std::string& label) { return "window " + label + " is gone"; }

// alive is checked before queueing and again on the main thread, since the window can be destroyed
// in between.
Result<void> window_op(const std::shared_ptr<detail::WindowCore>& w, std::function<void(NativeWindow&)> op) {
  if (!w->alive.load()) return platform::unexpected(gone(w->config.label));
  auto app = w->app.lock();
  if (!app) return platform::unexpected(std::string(detail::kEnded));
  return app->ui([w, op = std::move(op)] {
    if (!w->alive.load() || !w->native) return;
    op(*w->native);
    w->shown = w->visible_now();  // raising or focusing may show the window too
  });
}

// A show or focus of a window whose page is not ready yet waits for it.
Result<void> held_op(const std::shared_ptr<detail::WindowCore>& w, bool show, bool focus,
                     std::function<void(NativeWindow&)> op) {
  // When hold_for_page takes the request, op is skipped, and page_ready later performs a plain
  // show or focus instead.
  return window_op(w, [w, show, focus, op = std::move(op)](NativeWindow& n) {
    auto app = w->app.lock();
    if (app && app->hold_for_page(w, show, focus)) return;
    op(n);
  });
}

template <class T>
Result<T> window_query(const std::shared_ptr<detail::WindowCore>& w, std::function<T(NativeWindow&)> q) {
  auto app = w->app.lock();
  if (!app) return platform::unexpected(std::string(detail::kEnded));
  return app->sync<T>([w, q = std::move(q)]() -> Result<T> {
    if (!w->alive.load() || !w->native) return platform::unexpected(gone(w->config.label));
    return q(*w->native);
  });
}

}  // namespace

Result<void> Window::show() const {
  return held_op(core_, true, false, [](NativeWindow& n) { n.show(); });
}
Result<void> Window::hide() const {
  auto w = core_;
  return window_op(core_, [w](NativeWindow& n) {
    // Clearing held show and focus keeps a hidden window from reappearing when its page later
    // reports ready.
    w->show_held = w->focus_held = false;
    n.hide();
  });
}
Result<void> Window::unminimize() const {
  return window_op(core_, [](NativeWindow& n) { n.unminimize(); });
}
Result<void> Window::set_focus() const {
  // Focusing shows a window too (raised only, for one that takes no focus).
  return held_op(core_, true, core_->config.accepts_focus, [](NativeWindow& n) { n.focus(); });
}
Result<void> Window::set_accepts_focus(bool accepts) const {
  return window_op(core_, [accepts](NativeWindow& n) { n.set_accepts_focus(accepts); });
}
Result<void> Window::set_position(Position p) const {
  return window_op(core_, [p](NativeWindow& n) { n.set_position(p); });
}
Result<void> Window::set_size(Size s) const {
  return window_op(core_, [s](NativeWindow& n) { n.set_size(s); });
}
// Does nothing unless the window is allowed to wait, the backend hears page readiness, and the
// window is hidden. It starts no timeout: the next show or focus goes through hold_for_page, which
// starts one.
Result<void> Window::await_page() const {
  auto w = core_;
  return window_op(core_, [w](NativeWindow& n) {
    auto app = w->app.lock();
    if (!app || !w->config.waits_for_page || !app->backend->pages_say_ready() || w->visible_now()) return;
    w->page_ready = false;
    // Reaches the page before whatever the application sends it next.
    n.eval("window.__LM_AWAITED = " + std::to_string(++w->awaited) + ";");
  });
}
Result<void> Window::start_dragging() const {
  return window_op(core_, [](NativeWindow& n) { n.start_dragging(); });
}
Result<void> Window::shape_panel(double width, double height, std::optional<double> caret) const {
  return window_op(core_, [width, height, caret](NativeWindow& n) { n.shape(width, height, caret); });
}
Result<void> Window::fade(double alpha, double seconds) const {
  return window_op(core_, [alpha, seconds](NativeWindow& n) { n.fade(alpha, seconds); });
}
Result<void> Window::float_above_menu_bar(bool above) const {
  const int level = above ? kLevelAboveMenuBar : kLevelFloating;
  return window_op(core_, [level](NativeWindow& n) { n.float_at_level(level); });
}
Result<void> Window::paint_surface(Rgba fill, double radius) const {
  return window_op(core_, [fill, radius](NativeWindow& n) { n.surface(fill, radius); });
}
Result<void> Window::eval(const std::string& script) const {
  return window_op(core_, [script](NativeWindow& n) { n.eval(script); });
}
// Goes through window_event like a native close request, so handlers may prevent it and
// destruction is posted to the queue.
Result<void> Window::close() const {
  if (!core_->alive.load()) return platform::unexpected(gone(core_->config.label));
  auto app = core_->app.lock();
  if (!app) return platform::unexpected(std::string(detail::kEnded));
  auto w = core_;
  return app->ui([app, w] {
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    app->window_event(w, e);
  });
}

Result<bool> Window::is_visible() const {
  auto w = core_;
  // A show held for the page counts as visible.
  return window_query<bool>(core_, [w](NativeWindow& n) { return w->show_held || n.is_visible(); });
}
Result<double> Window::scale_factor() const {
  return window_query<double>(core_, [](NativeWindow& n) { return n.scale_factor(); });
}
Result<PhysicalSize> Window::outer_size() const {
  return window_query<PhysicalSize>(core_, [](NativeWindow& n) { return n.outer_size(); });
}
Result<PhysicalSize> Window::inner_size() const {
  return window_query<PhysicalSize>(core_, [](NativeWindow& n) { return n.inner_size(); });
}
Result<PhysicalPosition> Window::outer_position() const {
  return window_query<PhysicalPosition>(core_, [](NativeWindow& n) { return n.outer_position(); });
}
Result<Theme> Window::theme() const {
  return window_query<Theme>(core_, [](NativeWindow& n) { return n.theme(); });
}
Result<void*> Window::native_handle() const {
  return window_query<void*>(core_, [](NativeWindow& n) { return n.native_handle(); });
}
// Uses the window's centre: a window at (100, 50) sized 800x600 is looked up at (500, 350).
Result<std::optional<Monitor>> Window::current_monitor() const {
  auto pos = outer_position();
  if (!pos) return platform::unexpected(pos.error());
  auto size = outer_size();
  if (!size) return platform::unexpected(size.error());
  return app().monitor_from_point(pos->x + size->width / 2.0, pos->y + size->height / 2.0);
}

// Handlers are appended on the main thread, or dropped without error when the application or its
// loop has ended.
void Window::on_window_event(std::function<void(const Window&, const WindowEvent&)> handler) const {
  auto app = core_->app.lock();
  if (!app) return;
  auto w = core_;
  (void)app->ui([w, h = std::move(handler)]() mutable { w->handlers.push_back(std::move(h)); });
}

Result<void> Window::emit(const std::string& event, const Json& payload) const {
  return app().emit_to(label(), event, payload);
}

// ---- WebviewWindowBuilder

WebviewWindowBuilder::WebviewWindowBuilder(App app, std::string label, std::string page) : app_(app.core()) {
  c_.label = std::move(label);
  c_.page = std::move(page);
}

// Copies are captured so the builder can be built again; creation runs on the main thread and the
// caller waits for it.
Result<Window> WebviewWindowBuilder::build() {
  auto app = app_;
  auto config = c_;
  return app->sync<Window>([app, config] { return app->create_window(config); });
}

// ---- Tray

const std::string& TrayIcon::id() const { return core_->id; }
App TrayIcon::app() const { return App(core_->app.lock()); }
TrayConfig TrayIcon::state() const {
  std::lock_guard g(core_->mutex);
  return core_->config;
}

namespace {
// The change is applied to the stored config under the tray's mutex before the application is
// checked, so it persists even when the error kEnded is returned. The native icon receives a
// snapshot on the main thread.
Result<void> tray_change(const std::shared_ptr<detail::TrayCore>& t,
                         const std::function<void(TrayConfig&)>& change) {
  TrayConfig now;
  {
    std::lock_guard g(t->mutex);
    change(t->config);
    now = t->config;
  }
  auto app = t->app.lock();
  if (!app) return platform::unexpected(std::string(detail::kEnded));
  return app->ui([t, now] {
    if (t->native) t->native->update(now);
  });
}
}  // namespace

Result<void> TrayIcon::set_icon(std::optional<Image> icon) const {
  return tray_change(core_, [&](TrayConfig& c) { c.icon = std::move(icon); });
}
Result<void> TrayIcon::set_icon_as_template(bool v) const {
  return tray_change(core_, [&](TrayConfig& c) { c.icon_as_template = v; });
}
Result<void> TrayIcon::set_tooltip(std::optional<std::string> text) const {
  return tray_change(core_, [&](TrayConfig& c) { c.tooltip = std::move(text); });
}
Result<void> TrayIcon::set_menu(std::optional<Menu> menu) const {
  return tray_change(core_, [&](TrayConfig& c) { c.menu = std::move(menu); });
}
Result<std::optional<Rect>> TrayIcon::rect() const {
  auto app = core_->app.lock();
  if (!app) return platform::unexpected(std::string(detail::kEnded));
  auto t = core_;
  return app->sync<std::optional<Rect>>([t]() -> Result<std::optional<Rect>> {
    if (!t->native) return platform::unexpected("tray icon " + t->id + " is gone");
    return t->native->rect();
  });
}

// The duplicate check, native creation and registration all run in one main-thread task, and the
// tray is registered only after its native icon exists.
Result<TrayIcon> TrayIconBuilder::build(const App& app) {
  auto core = app.core();
  auto config = c_;
  auto menu_handler = menu_handler_;
  auto icon_handler = icon_handler_;
  return core->sync<TrayIcon>([core, config, menu_handler, icon_handler]() -> Result<TrayIcon> {
    {
      std::lock_guard g(core->registry_mutex);
      if (core->trays.count(config.id))
        return platform::unexpected("a tray icon with the id " + config.id + " already exists");
    }
    auto t = std::make_shared<detail::TrayCore>();
    t->app = core;
    t->id = config.id;
    t->config = config;
    t->menu_handler = menu_handler;
    t->icon_handler = icon_handler;
    auto native = core->backend->create_tray(config, std::make_shared<detail::TraySinkImpl>(t));
    if (!native) return platform::unexpected(native.error());
    t->native = std::move(native.value());
    std::lock_guard g(core->registry_mutex);
    core->trays[config.id] = t;
    return TrayIcon(t);
  });
}

// ---- App

Result<void> App::emit(const std::string& event, const Json& payload) const {
  return core_->emit(std::nullopt, event, payload);
}
Result<void> App::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
  return core_->emit(label, event, payload);
}

std::optional<Window> App::get_window(const std::string& label) const {
  std::lock_guard g(core_->registry_mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<Window> App::windows() const {
  std::lock_guard g(core_->registry_mutex);
  std::vector<Window> out;
  for (auto& [l, w] : core_->windows) out.emplace_back(w);
  return out;
}

Result<std::vector<Monitor>> App::available_monitors() const {
  auto b = core_->backend;
  return core_->sync<std::vector<Monitor>>([b] { return b->monitors(); });
}

Result<std::optional<Monitor>> App::primary_monitor() const {
  auto b = core_->backend;
  return core_->sync<std::optional<Monitor>>([b] { return b->primary_monitor(); });
}

// Monitor rectangles are half-open and the first match wins: a monitor at x 0 with width 1920
// holds x 1919.5 but not 1920. A point on no monitor yields an empty optional.
Result<std::optional<Monitor>> App::monitor_from_point(double x, double y) const {
  auto all = available_monitors();
  if (!all) return platform::unexpected(all.error());
  for (auto& m : *all) {
    if (x >= m.position.x && x < m.position.x + double(m.size.width) && y >= m.position.y &&
        y < m.position.y + double(m.size.height))
      return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>();
}

bool App::behind_notch(std::array<double, 4> rect) const {
  return webshell::behind_notch(core_->backend->screen_descriptions(), rect);
}

bool App::main_screen_has_notch() const {
  const auto screens = core_->backend->screen_descriptions();
  // The first screen description is treated as the main screen; with none, nullopt is passed.
  return webshell::main_screen_has_notch(screens.empty() ? std::nullopt
                                                         : std::optional<ScreenDescription>(screens.front()));
}

bool App::on_main_thread() const { return core_->backend->on_main_thread(); }

Result<std::filesystem::path> App::app_data_dir() const {
  auto base = core_->backend->user_data_dir();
  // A backend error is returned unchanged; otherwise the context's identifier is joined to the
  // user data directory.
  if (!base) return base;
  return *base / core_->context->identifier();
}

std::optional<TrayIcon> App::tray_by_id(const std::string& id) const {
  std::lock_guard g(core_->registry_mutex);
  auto it = core_->trays.find(id);
  if (it == core_->trays.end()) return std::nullopt;
  return TrayIcon(it->second);
}

// Exiting is marked before the quit is queued; an error from ui is ignored because the loop is
// then already ending.
void App::exit(int code) const {
  core_->begin_exit();
  auto b = core_->backend;
  (void)core_->ui([b, code] { b->quit(code); });
}

bool App::restart() const {
  // A loop that stopped taking work has been told to quit (a signal, a backend's own quit).
  if (!core_->backend->accepting()) return false;
  auto running = detail::AppCore::Ending::Running;
  // Only one caller can move Running to Restarting; finish() sees Restarting after the loop ends
  // and asks the backend to restart.
  if (!core_->ending.compare_exchange_strong(running, detail::AppCore::Ending::Restarting)) return false;
  exit(0);
  return true;
}

void App::set_activation_policy(ActivationPolicy p) const {
  const bool accessory = p == ActivationPolicy::Accessory;
  // Stored atomically so that create_window keeps later windows off the taskbar too.
  core_->accessory = accessory;
  auto core = core_;
  (void)core_->ui([core, accessory] {
    core->backend->set_accessory(accessory);
    std::lock_guard g(core->registry_mutex);
    for (auto& [l, w] : core->windows)
      if (w->native) w->native->set_skip_taskbar(accessory);
  });
}

// Always queues, even on the main thread, unlike ui, which runs inline there.
Result<void> App::run_on_main_thread(std::function<void()> task) const {
  if (!core_->backend->accepting()) return platform::unexpected(std::string(detail::kEnded));
  core_->backend->post(std::move(task));
  return {};
}

// The task is claimed under the lock and run outside it, so the task may query or cancel its own
// timer; of fire and cancel, only the first to clear waiting acts.
void detail::TimerState::fire() {
  std::function<void()> run;
  {
    std::lock_guard g(mutex);
    if (!waiting) return;
    waiting = false;
    run.swap(task);
  }
  run();
}

bool detail::TimerState::cancel() {
  std::function<void()> dropped;  // its captures are released outside the lock
  std::lock_guard g(mutex);
  if (!waiting) return false;
  waiting = false;
  dropped.swap(task);
  return true;
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    // Moving another timer in cancels the one this handle was holding.
    cancel();
    s_ = std::move(o.s_);
  }
  return *this;
}

bool Timer::cancel() { return s_ && s_->cancel(); }

bool Timer::pending() const {
  if (!s_) return false;
  std::lock_guard g(s_->mutex);
  return s_->waiting;
}

Timer App::run_after(std::chrono::nanoseconds delay, std::function<void()> task) const {
  // With the loop no longer accepting work, an empty Timer is returned; it is never pending and
  // cannot be cancelled.
  if (!core_->backend->accepting()) return Timer();
  auto state = std::make_shared<detail::TimerState>();
  state->task = std::move(task);
  // The loop holds the state only weakly: a handle dropped before the task begins frees it.
  const std::weak_ptr<detail::TimerState> weak = state;
  core_->backend->post_after(
      delay,
      [weak] {
        if (auto s = weak.lock()) s->fire();
      },
      [weak] {
        auto s = weak.lock();
        if (!s) return false;
        std::lock_guard g(s->mutex);
        return s->waiting;
      });
  return Timer(std::move(state));
}

AsyncRuntime& App::async_runtime() const { return *core_->runtime; }
const ShellContext& App::context() const { return *core_->context; }

// Blocks in the backend loop. The first callback runs ready() when the loop starts, and the second
// reports Reopen. When the loop returns, finish() tears down with the loop's exit code, which is
// then returned.
int App::run(std::function<void(const App&, const RunEvent&)> on_event) const {
  auto core = core_;
  core->run_handler = std::move(on_event);
  int code = core->backend->run([core] { core->ready(); },
                                [core] {
                                  if (core->run_handler)
                                    core->run_handler(core->app(), RunEvent{RunEvent::Kind::Reopen, 0});
                                });
  core->finish(code);
  return code;
}

// ---- Builder

Builder::Builder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

Result<App> Builder::build(std::shared_ptr<const ShellContext> context) {
  if (!context) return platform::unexpected(std::string("the shell needs an application context"));
  // The backend is initialised before any core exists, so a failed init leaves nothing to tear
  // down. The stored states are moved into the core.
  auto init = backend_->init(context);
  if (!init) return platform::unexpected(init.error());
  auto core = std::make_shared<AppCore>();
  core->backend = backend_;
  core->context = std::move(context);
  core->runtime = std::make_unique<AsyncRuntime>(threads_);
  core->setup = std::move(setup_);
  core->handler = std::move(handler_);
  core->plugins = std::move(plugins_);
  for (auto& [type, value] : states_) core->states.emplace(type, std::move(value));
  return App(core);
}

}  // namespace webshell
