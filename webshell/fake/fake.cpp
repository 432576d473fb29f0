/*
 * Simulates the platform window system in memory and records what is asked of it. FakeBackend
 * keeps per-label window slots and per-id tray slots in maps guarded by one mutex, and writes each
 * operation as a short text line into ops_. Tasks are posted to a queue and run either by run's
 * own loop or on the caller's thread through run_pending, advance and run_until. Delayed tasks are
 * kept by the time on clock_ until queue_due_timers moves them to the queue. FakeWindow and
 * FakeTray keep only a weak backend pointer and their key, so every call does nothing once the
 * backend is gone. The backend's event methods push input into the sinks passed in at creation.
 */
#include "webshell/fake.hpp"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "../src/core.hpp"

namespace webshell::fake {

namespace {

// Formats a position as "x,y" for log lines, so {10,-4} becomes "10,-4".
std::string pos_text(PhysicalPosition p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
// Shortest form that reads back the same: "0.18", "380", "-2.5".
std::string number(double v) {
  // With no format or precision, std::to_chars writes the shortest text that parses back to the
  // same double, and writes no terminator; r.ptr marks where the text ends.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
// Formats a size as "WxH", so {800,600} becomes "800x600".
std::string size_text(PhysicalSize s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// Holds no window state of its own: each call locks the backend and reads or edits the WindowState
// stored under label_.
class FakeWindow final : public NativeWindow {
 public:
  FakeWindow(std::weak_ptr<FakeBackend> b, std::string label) : b_(std::move(b)), label_(std::move(label)) {}
  ~FakeWindow() override {
    auto b = b_.lock();
    if (!b) return;
    // Logged before the lock is taken, because log locks the same non-recursive mutex.
    b->log("close " + label_);
    std::lock_guard g(b->mutex);
    b->windows.erase(label_);
  }
  void show() override {
    // Showing also clears minimized.
    change("show", [](WindowState& s) {
      s.visible = true;
      s.minimized = false;
    });
  }
  void hide() override {
    // A hidden window also loses the focus.
    change("hide", [](WindowState& s) {
      s.visible = false;
      s.focused = false;
    });
  }
  void unminimize() override {
    change("unminimize", [](WindowState& s) { s.minimized = false; });
  }
  void focus() override {
    // Focus is set only when the window is visible and accepts focus; otherwise focused becomes
    // false, and "focus" is still logged.
    change("focus", [](WindowState& s) { s.focused = s.visible && s.config.accepts_focus; });
  }
  void set_position(const Position& p) override {
    PhysicalPosition ph;
    // The empty op keeps change from logging, so the line below can log the physical position
    // after conversion with the window's scale. If the slot is missing, ph keeps its default
    // value.
    change("", [&](WindowState& s) { ph = s.position = to_physical(p, s.scale); });
    log("position " + label_ + " " + pos_text(ph));
  }
  void set_size(const Size& sz) override {
    PhysicalSize ph;
    change("", [&](WindowState& s) { ph = s.size = to_physical(sz, s.scale); });
    log("size " + label_ + " " + size_text(ph));
  }
  // Dragging has no effect on the state and is only logged.
  void start_dragging() override { log("drag " + label_); }
  void set_skip_taskbar(bool skip) override {
    change(skip ? "skip-taskbar" : "show-in-taskbar", [&](WindowState& s) { s.skip_taskbar = skip; });
  }
  void set_accepts_focus(bool accepts) override {
    // An unchanged value is neither applied nor logged; read copies the state, then change takes
    // the lock again.
    if (read().config.accepts_focus == accepts) return;
    change(accepts ? "accept-focus" : "refuse-focus",
           [&](WindowState& s) { s.config.accepts_focus = accepts; });
  }
  bool is_visible() override { return read().visible; }
  double scale_factor() override { return read().scale; }
  PhysicalSize outer_size() override { return read().size; }
  // Outer and inner sizes are the same stored size, because no window frame is modelled.
  PhysicalSize inner_size() override { return read().size; }
  PhysicalPosition outer_position() override { return read().position; }
  Theme theme() override { return read().theme; }
  // The window object's own address serves as a handle that is distinct for each window.
  void* native_handle() override { return this; }
  void deliver_event(const std::string& event, const Json& payload) override {
    auto b = b_.lock();
    if (!b) return;
    std::lock_guard g(b->mutex);
    // Events for the page are only recorded, and deliveries() returns them.
    b->deliveries_.push_back({label_, event, payload});
  }
  // The script text is dropped; only the window label is logged.
  void eval(const std::string&) override { log("eval " + label_); }

  void shape(double width, double height, std::optional<double> caret) override {
    const std::string mask = mask_document(width, height, caret);
    // An empty mask leaves the state alone and logs nothing.
    if (mask.empty()) return;
    change("", [&](WindowState& s) {
      s.mask = mask;
      // Raises a zero surface count to 1 and keeps any larger count.
      if (s.surfaces == 0) s.surfaces = 1;
      s.shadow = true;
    });
    // Logged with the shortest number text, for example "shape w 380x0.18 caret 12".
    log("shape " + label_ + " " + number(width) + "x" + number(height) +
        (caret ? " caret " + number(*caret) : ""));
  }
  void fade(double alpha, double seconds) override {
    change("", [&](WindowState& s) { s.alpha = alpha; });
    // Alpha is stored as given, but a negative duration is logged as 0.
    log("fade " + label_ + " " + number(alpha) + " " + number(seconds > 0 ? seconds : 0));
  }
  void float_at_level(int level) override {
    // Floating at a level also keeps the window above others, on all workspaces and out of the
    // taskbar.
    change("", [&](WindowState& s) {
      s.level = level;
      s.keep_above = true;
      s.sticky = true;
      s.skip_taskbar = true;
    });
    log("level " + label_ + " " + std::to_string(level));
  }
  void surface(const Rgba& fill, double radius) override {
    change("", [&](WindowState& s) {
      s.fill = fill;
      s.fill_radius = radius;
    });
    log("surface " + label_ + " " + number(radius));
  }

 private:
  // Does nothing once the backend has been destroyed.
  void log(std::string op) {
    if (auto b = b_.lock()) b->log(std::move(op));
  }
  // Runs f on the slot while the mutex is held, then logs "op label" after releasing it, because
  // b->log takes the mutex again. If the slot is missing, f is skipped but a non-empty op is still
  // logged. An empty op leaves the logging to the caller.
  template <class F>
  void change(const std::string& op, F f) {
    auto b = b_.lock();
    if (!b) return;
    {
      std::lock_guard g(b->mutex);
      auto it = b->windows.find(label_);
      if (it != b->windows.end()) f(it->second.state);
    }
    if (!op.empty()) b->log(op + " " + label_);
  }
  // Returns a copy, or a default WindowState when the backend or the slot is gone.
  WindowState read() {
    auto b = b_.lock();
    if (!b) return {};
    std::lock_guard g(b->mutex);
    auto it = b->windows.find(label_);
    return it == b->windows.end() ? WindowState{} : it->second.state;
  }
  std::weak_ptr<FakeBackend> b_;
  std::string label_;
};

class FakeTray final : public NativeTray {
 public:
  FakeTray(std::weak_ptr<FakeBackend> b, std::string id) : b_(std::move(b)), id_(std::move(id)) {}
  // Removes the tray slot without logging anything.
  ~FakeTray() override {
    if (auto b = b_.lock()) {
      std::lock_guard g(b->mutex);
      b->trays.erase(id_);
    }
  }
  void update(const TrayConfig& config) override {
    auto b = b_.lock();
    if (!b) return;
    std::string what;
    {
      std::lock_guard g(b->mutex);
      // operator[] creates the slot if it is missing, so a first update compares against a default
      // config.
      auto& slot = b->trays[id_];
      auto& old = slot.config;
      if (old.icon != config.icon) what += " icon";
      if (old.icon_as_template != config.icon_as_template) what += " template";
      if (old.tooltip != config.tooltip) what += " tooltip=" + config.tooltip.value_or("");
      if (old.menu != config.menu) what += " menu";
      slot.config = config;
      // Records the changed fields without the leading space. For example, " icon tooltip=Hi" is
      // stored as "icon tooltip=Hi" and logged as "tray id icon tooltip=Hi". An update that
      // changes nothing stores an empty entry and logs "tray id".
      slot.updates.push_back(what.empty() ? "" : what.substr(1));
    }
    b->log("tray " + id_ + what);
  }
  std::optional<Rect> rect() override {
    auto b = b_.lock();
    if (!b) return std::nullopt;
    std::lock_guard g(b->mutex);
    auto it = b->trays.find(id_);
    // The rect comes only from set_tray_rect and is nullopt until then.
    return it == b->trays.end() ? std::nullopt : it->second.rect;
  }

 private:
  std::weak_ptr<FakeBackend> b_;
  std::string id_;
};

}  // namespace

FakeBackend::FakeBackend(Options options) : o_(std::move(options)) {
  // Without a given data directory, mkdtemp replaces the XXXXXX in place with a unique name. Only
  // a directory created here goes into own_dir_ and is deleted later. If mkdtemp fails, data_dir
  // stays empty and user_data_dir reports an error.
  if (o_.data_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumarel-fake-XXXXXX").string();
    if (mkdtemp(tmpl.data())) own_dir_ = o_.data_dir = tmpl;
  }
}

FakeBackend::~FakeBackend() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!own_dir_.empty()) std::filesystem::remove_all(own_dir_, ec);
}

void FakeBackend::log(std::string op) {
  std::lock_guard g(mutex);
  ops_.push_back(std::move(op));
}

Result<void> FakeBackend::init(std::shared_ptr<const ShellContext>) {
  main_ = std::this_thread::get_id();
  return {};
}

// Used when the application is driven by the test rather than by run.
void FakeBackend::start(const App& app, std::function<void(const App&, const RunEvent&)> on_event) {
  main_ = std::this_thread::get_id();
  auto core = app.core();
  core->run_handler = std::move(on_event);
  std::weak_ptr<detail::AppCore> weak = core;
  // The lambda captures a weak pointer, so it does not keep the core alive, and it sends a Reopen
  // event only while a run handler is installed.
  reopen_ = [weak] {
    auto core = weak.lock();
    if (core && core->run_handler) core->run_handler(core->app(), RunEvent{RunEvent::Kind::Reopen, 0});
  };
  core->ready();
}

void FakeBackend::finish(const App& app) {
  // Runs only once. Queued and due tasks run first, then quit_ makes later posts be dropped, and
  // the exit code defaults to 0.
  if (finished_) return;
  finished_ = true;
  run_pending();
  std::optional<int> code;
  std::deque<std::function<void()>> dropped;
  std::multimap<platform::Instant, Delayed> dropped_timers;
  {
    std::lock_guard g(mutex);
    code = exit_code_;
    quit_ = true;
    dropped.swap(queue_);
    dropped_timers.swap(timers_);
  }
  // Dropped before the exit steps, as the real loop does: a thread waiting for one of these
  // tasks learns that the application has ended, and the exit steps can join it.
  dropped.clear();
  dropped_timers.clear();
  reopen_ = nullptr;
  app.core()->finish(code.value_or(0));
}

int FakeBackend::run(std::function<void()> ready, std::function<void()> reopen) {
  main_ = std::this_thread::get_id();
  reopen_ = std::move(reopen);
  ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mutex);
      // Manual time moves without a notice: while tasks wait on it, the loop looks again soon.
      while (!quit_ && queue_.empty() && queue_due_timers() == 0) {
        if (timers_.empty())
          cv_.wait(lk);
        else
          cv_.wait_for(lk, std::chrono::milliseconds(2));
      }
      // Once quit_ is set, tasks still in the queue are dropped, not run.
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock so the task can post or query the backend.
    task();
  }
  std::deque<std::function<void()>> dropped;
  std::multimap<platform::Instant, Delayed> dropped_timers;
  {
    std::lock_guard g(mutex);
    dropped.swap(queue_);
    dropped_timers.swap(timers_);
  }
  dropped.clear();
  dropped_timers.clear();
  reopen_ = nullptr;
  std::lock_guard g(mutex);
  return exit_code_.value_or(0);
}

// Only the first call records the code and logs "exit N"; later calls change nothing and notify no
// one.
void FakeBackend::quit(int code) {
  {
    std::lock_guard g(mutex);
    if (quit_) return;
    quit_ = true;
    exit_code_ = code;
    ops_.push_back("exit " + std::to_string(code));
  }
  cv_.notify_all();
}

void FakeBackend::post(std::function<void()> task) {
  {
    std::lock_guard g(mutex);
    // Posts after quit are silently discarded.
    if (quit_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
}

bool FakeBackend::on_main_thread() const { return std::this_thread::get_id() == main_; }

bool FakeBackend::accepting() const {
  std::lock_guard g(mutex);
  return !quit_;
}

void FakeBackend::post_after(std::chrono::nanoseconds delay, std::function<void()> task,
                             std::function<bool()> wanted) {
  {
    std::lock_guard g(mutex);
    if (quit_) return;
    // A negative delay is clamped to zero, so the task is due at the current clock time. The
    // wanted predicate is read only by timers_waiting.
    timers_.emplace(clock_->now() + std::max(delay, std::chrono::nanoseconds(0)),
                    Delayed{std::move(task), std::move(wanted)});
  }
  cv_.notify_all();
}

// The caller must hold the mutex. Due timers are moved in time order, and a multimap keeps equal
// times in insertion order. The wanted predicate is not consulted here.
std::size_t FakeBackend::queue_due_timers() {
  const auto now = clock_->now();
  std::size_t n = 0;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    queue_.push_back(std::move(timers_.begin()->second.task));
    timers_.erase(timers_.begin());
    ++n;
  }
  return n;
}

std::size_t FakeBackend::timers_waiting() const {
  std::lock_guard g(mutex);
  // Counts timers that have no predicate or whose predicate returns true; each predicate is called
  // while the mutex is held.
  return std::size_t(std::count_if(timers_.begin(), timers_.end(),
                                   [](const auto& t) { return !t.second.wanted || t.second.wanted(); }));
}

std::size_t FakeBackend::queued() const {
  std::lock_guard g(mutex);
  return queue_.size();
}

// Runs on the caller's thread until the queue is empty and no timer is due. Due timers are queued
// only when the queue is empty, and tasks posted by a running task run in the same call. Returns
// how many tasks ran.
std::size_t FakeBackend::run_pending() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard g(mutex);
      if (queue_.empty()) queue_due_timers();
      if (queue_.empty()) return n;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++n;
  }
}

// Moves the clock by d and then runs everything that has become due; for example, a task posted
// with a 5 ms delay runs after advance(5ms).
void FakeBackend::advance(platform::Nanos d) {
  clock_->advance(d);
  run_pending();
}

// The deadline uses real time. Between checks the call waits up to 5 ms for a posted task, and
// pred is called without the mutex held.
bool FakeBackend::run_until(const std::function<bool()>& pred, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    run_pending();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock lk(mutex);
    cv_.wait_for(lk, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

void FakeBackend::reopen() {
  if (reopen_) reopen_();
}

namespace {
// Copies the sink under the lock so that the sink is called after the lock is released and can
// call back into the backend.
std::shared_ptr<WindowSink> sink_of(FakeBackend& b, const std::string& label) {
  std::lock_guard g(b.mutex);
  auto it = b.windows.find(label);
  return it == b.windows.end() ? nullptr : it->second.sink;
}
}  // namespace

void FakeBackend::page_load(const std::string& label, PageLoadEvent::Stage stage) {
  auto sink = sink_of(*this, label);
  std::string url;
  {
    std::lock_guard g(mutex);
    auto it = windows.find(label);
    // The URL is kOrigin + "/" + page, or empty when the window is missing.
    if (it != windows.end()) url = std::string(kOrigin) + "/" + it->second.state.config.page;
  }
  if (sink) sink->page_load(PageLoadEvent{stage, url});
}

void FakeBackend::focus_changed(const std::string& label, bool focused) {
  auto sink = sink_of(*this, label);
  {
    std::lock_guard g(mutex);
    auto it = windows.find(label);
    if (it != windows.end()) {
      // The window system never gives the focus to a window that accepts none.
      if (focused && !it->second.state.config.accepts_focus) return;
      it->second.state.focused = focused;
    }
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::Focused;
  e.focused = focused;
  if (sink) sink->window_event(e);
}

void FakeBackend::close_button(const std::string& label) {
  auto sink = sink_of(*this, label);
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  if (sink) sink->window_event(e);
}

// Returns an Answer the caller polls. When the window has no sink, the Answer is already done,
// with ok left at its default and body "no window <label>".
std::shared_ptr<Answer> FakeBackend::invoke(const std::string& label, const std::string& command, Json args,
                                            std::optional<std::string> page_url) {
  auto answer = std::make_shared<Answer>();
  auto sink = sink_of(*this, label);
  if (!sink) {
    answer->done = true;
    answer->body = "no window " + label;
    return answer;
  }
  if (!page_url) {
    std::lock_guard g(mutex);
    page_url = std::string(kOrigin) + "/" + windows[label].state.config.page;
  }
  // The callback may run later; its captured shared_ptr keeps the Answer alive until then.
  sink->invoke(*page_url, command, std::move(args), [answer](bool ok, const std::string& body) {
    if (answer->done) return;  // the page side ignores a second answer, and this records none
    answer->done = true;
    answer->ok = ok;
    answer->body = body;
  });
  return answer;
}

void FakeBackend::tray_event(const std::string& id, const TrayIconEvent& event) {
  std::shared_ptr<TraySink> sink;
  {
    std::lock_guard g(mutex);
    auto it = trays.find(id);
    if (it != trays.end()) sink = it->second.sink;
  }
  // Called after the lock is released, as in sink_of.
  if (sink) sink->icon_event(event);
}

void FakeBackend::menu_item(const std::string& tray_id, const std::string& item_id) {
  std::shared_ptr<TraySink> sink;
  {
    std::lock_guard g(mutex);
    auto it = trays.find(tray_id);
    if (it != trays.end()) sink = it->second.sink;
  }
  if (sink) sink->menu_event(item_id);
}

void FakeBackend::set_monitors(std::vector<Monitor> monitors, std::size_t primary) {
  std::lock_guard g(mutex);
  // The primary index is not checked here. An index out of range makes primary_monitor return an
  // empty optional, and new windows then get scale 1.0.
  o_.monitors = std::move(monitors);
  o_.primary = primary;
}
void FakeBackend::fail_monitors(std::optional<std::string> error) {
  std::lock_guard g(mutex);
  monitors_error_ = std::move(error);
}
void FakeBackend::set_theme(Theme theme) {
  std::lock_guard g(mutex);
  o_.theme = theme;
  // Changes the theme of existing windows and of windows built later.
  for (auto& [l, w] : windows) w.state.theme = theme;
}
void FakeBackend::set_data_dir(std::filesystem::path dir) {
  std::lock_guard g(mutex);
  o_.data_dir = std::move(dir);
}
void FakeBackend::set_tray_rect(const std::string& id, std::optional<Rect> rect) {
  std::lock_guard g(mutex);
  // Creates the tray slot if needed. create_tray later sets only the config and sink, so a rect
  // set beforehand is kept.
  trays[id].rect = std::move(rect);
}
void FakeBackend::set_screens(std::vector<ScreenDescription> screens) {
  std::lock_guard g(mutex);
  o_.screens = std::move(screens);
}
std::vector<ScreenDescription> FakeBackend::screen_descriptions() {
  std::lock_guard g(mutex);
  return o_.screens;
}
void FakeBackend::fail_window_builds(std::optional<std::string> error) {
  std::lock_guard g(mutex);
  build_error_ = std::move(error);
}

// Returns a copy so that callers can read it while other threads keep logging.
std::vector<std::string> FakeBackend::ops() const {
  std::lock_guard g(mutex);
  return ops_;
}
void FakeBackend::clear_ops() {
  std::lock_guard g(mutex);
  ops_.clear();
}
std::vector<Emit> FakeBackend::emits() const {
  std::lock_guard g(mutex);
  return emits_;
}
std::vector<Delivery> FakeBackend::deliveries() const {
  std::lock_guard g(mutex);
  return deliveries_;
}
std::optional<WindowState> FakeBackend::window(const std::string& label) const {
  std::lock_guard g(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return std::nullopt;
  return it->second.state;
}
std::optional<TrayConfig> FakeBackend::tray(const std::string& id) const {
  std::lock_guard g(mutex);
  auto it = trays.find(id);
  if (it == trays.end()) return std::nullopt;
  return it->second.config;
}
std::vector<std::string> FakeBackend::tray_updates(const std::string& id) const {
  std::lock_guard g(mutex);
  auto it = trays.find(id);
  return it == trays.end() ? std::vector<std::string>{} : it->second.updates;
}
std::optional<int> FakeBackend::exit_code() const {
  std::lock_guard g(mutex);
  return exit_code_;
}
int FakeBackend::restarts() const {
  std::lock_guard g(mutex);
  return restarts_;
}
bool FakeBackend::accessory() const {
  std::lock_guard g(mutex);
  return accessory_;
}

Result<std::unique_ptr<NativeWindow>> FakeBackend::create_window(const WindowConfig& config,
                                                                 std::shared_ptr<WindowSink> sink) {
  std::string failure;
  {
    std::lock_guard g(mutex);
    if (build_error_) failure = *build_error_;
  }
  // While a build error is set, each window build fails with its text and records nothing.
  if (!failure.empty()) return platform::unexpected(failure);
  WindowSlot slot;
  slot.sink = sink;
  auto& s = slot.state;
  s.config = config;
  s.visible = config.visible;
  s.keep_above = config.always_on_top;
  s.sticky = config.visible_on_all_workspaces;
  s.shadow = config.shadow;
  // A window starts focused only if it is visible, asked to be focused and accepts focus. A window
  // that refuses focus starts out of the taskbar.
  s.focused = config.visible && config.focused && config.accepts_focus;
  s.skip_taskbar = !config.accepts_focus;
  {
    std::lock_guard g(mutex);
    const Monitor* primary = o_.primary < o_.monitors.size() ? &o_.monitors[o_.primary] : nullptr;
    s.scale = primary ? primary->scale_factor : 1.0;
    s.theme = o_.theme;
    s.size = to_physical(config.inner_size.value_or(LogicalSize{800, 600}), s.scale);
    if (config.position) {
      s.position = to_physical(*config.position, s.scale);
    } else if (config.center && primary) {
      // Centres the window on the primary monitor: a monitor at (0,0) of 1920x1080 and a window of
      // 800x600 give (560,240). Without a position, centring or a primary monitor, the position
      // keeps its default.
      s.position = {
          primary->position.x + std::int32_t(primary->size.width / 2) - std::int32_t(s.size.width / 2),
          primary->position.y + std::int32_t(primary->size.height / 2) - std::int32_t(s.size.height / 2)};
    }
    // A slot under the same label is overwritten, sink included.
    windows[config.label] = slot;
    ops_.push_back("build " + config.label + " " + config.page);
  }
  // weak_from_this is empty unless the backend is owned by a shared_ptr, and every call on the
  // window then does nothing.
  return std::unique_ptr<NativeWindow>(std::make_unique<FakeWindow>(weak_from_this(), config.label));
}

Result<std::unique_ptr<NativeTray>> FakeBackend::create_tray(const TrayConfig& config,
                                                             std::shared_ptr<TraySink> sink) {
  {
    std::lock_guard g(mutex);
    auto& slot = trays[config.id];
    slot.config = config;
    slot.sink = sink;
    ops_.push_back("tray build " + config.id);
  }
  return std::unique_ptr<NativeTray>(std::make_unique<FakeTray>(weak_from_this(), config.id));
}

Result<std::vector<Monitor>> FakeBackend::monitors() {
  std::lock_guard g(mutex);
  // A set monitor error takes precedence over the stored monitors.
  if (monitors_error_) return platform::unexpected(*monitors_error_);
  return o_.monitors;
}

Result<std::optional<Monitor>> FakeBackend::primary_monitor() {
  std::lock_guard g(mutex);
  if (monitors_error_) return platform::unexpected(*monitors_error_);
  // A primary index out of range yields an empty optional, not an error.
  if (o_.primary >= o_.monitors.size()) return std::optional<Monitor>();
  return std::optional<Monitor>(o_.monitors[o_.primary]);
}

Result<std::filesystem::path> FakeBackend::user_data_dir() {
  std::lock_guard g(mutex);
  if (o_.data_dir.empty()) return platform::unexpected(std::string("no data directory"));
  return o_.data_dir;
}

void FakeBackend::set_accessory(bool accessory) {
  std::lock_guard g(mutex);
  accessory_ = accessory;
  ops_.push_back(accessory ? "accessory on" : "accessory off");
}

void FakeBackend::restart() {
  std::lock_guard g(mutex);
  // Restarting only counts and logs; the process goes on.
  ++restarts_;
  ops_.push_back("restart");
}

void FakeBackend::emitted(const std::optional<std::string>& target, const std::string& event,
                          const Json& payload) {
  std::lock_guard g(mutex);
  emits_.push_back({target, event, payload});
}

}  // namespace webshell::fake
