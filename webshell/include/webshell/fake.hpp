#pragma once
// The in-memory backend: the same shell without a display. It records window builds and
// operations in order, emits with their targets, deliveries to pages, tray changes, exit codes
// and restarts; monitors, theme and data directory are scripted; the main-thread queue is run by
// the test (run_pending), next to a manual clock.
//
// The main thread is the thread that builds the application. Either call App::run (which runs
// the queue until exit) or drive it by hand: start(), then run_pending()/advance(), then
// finish().

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "webshell/backend.hpp"

namespace webshell::fake {

struct Options {
  std::vector<Monitor> monitors = {Monitor{"fake-0", {0, 0}, {1920, 1080}, {{0, 32}, {1920, 1048}}, 1.0}};
  std::size_t primary = 0;
  Theme theme = Theme::Light;
  // Empty: a fresh temporary directory of this backend's own, removed with it.
  std::filesystem::path data_dir;
  // The displays as the notch queries see them (none: no camera housing anywhere).
  std::vector<ScreenDescription> screens;
  // Whether a window that waits for its page waits here too, until the test calls
  // "shell:window|ready" from it; by default the fake's pages are ready from the start.
  bool pages_say_ready = false;
};

// A window as the fake shows it.
struct WindowState {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool skip_taskbar = false;
  PhysicalPosition position;
  PhysicalSize size;  // inner size; the fake draws no frame, so the outer size is the same
  double scale = 1.0;
  Theme theme = Theme::Light;
  // Effects: opacity (the fake's fades end at once), the mask document last set, whether the
  // shaped surface exists (made once) and the shadow is on, and the level with its behaviour.
  double alpha = 1.0;
  std::string mask;
  int surfaces = 0;
  bool shadow = false;
  std::optional<int> level;
  // The opaque fill and corner radius for screens without transparency, once set.
  std::optional<Rgba> fill;
  double fill_radius = 0;
  bool keep_above = false;
  bool sticky = false;
};

struct Emit {
  std::optional<std::string> target;  // nullopt: every window
  std::string event;
  Json payload;
  bool operator==(const Emit&) const = default;
};

struct Delivery {
  std::string label;
  std::string event;
  Json payload;
  bool operator==(const Delivery&) const = default;
};

// The answer a page got for one call; filled on the main thread.
struct Answer {
  bool done = false;
  bool ok = false;
  std::string body;  // JSON text when ok, the error text otherwise
  Json value() const { return Json::parse(body); }
};

class FakeBackend final : public Backend, public std::enable_shared_from_this<FakeBackend> {
 public:
  explicit FakeBackend(Options options = {});
  ~FakeBackend() override;

  // ---- driving the loop by hand (main thread)
  void start(const App& app, std::function<void(const App&, const RunEvent&)> on_event = {});
  void finish(const App& app);
  // Runs queued tasks in order, also those they post, until the queue is empty; returns how
  // many ran.
  std::size_t run_pending();
  // Moves the manual clock on and runs what is pending.
  void advance(platform::Nanos d);
  // Runs the queue until pred() holds, waiting for other threads up to `patience` of real time.
  bool run_until(const std::function<bool()>& pred,
                 std::chrono::milliseconds patience = std::chrono::seconds(20));
  const std::shared_ptr<platform::ManualClock>& clock() const { return clock_; }
  // Delayed tasks (App::run_after) not yet due on the manual clock and not cancelled.
  std::size_t timers_waiting() const;
  // Tasks posted to the main thread and not yet run.
  std::size_t queued() const;

  // ---- what the user and the pages do (main thread)
  void reopen();
  void page_load(const std::string& label, PageLoadEvent::Stage stage);
  // The window system moves the focus; a window that accepts none never gains it.
  void focus_changed(const std::string& label, bool focused);
  void close_button(const std::string& label);
  // A page of window `label` calls a command; page_url defaults to the window's own page.
  std::shared_ptr<Answer> invoke(const std::string& label, const std::string& command,
                                 Json args = Json::object(), std::optional<std::string> page_url = {});
  void tray_event(const std::string& id, const TrayIconEvent& event);
  void menu_item(const std::string& tray_id, const std::string& item_id);

  // ---- scripts
  void set_monitors(std::vector<Monitor> monitors, std::size_t primary = 0);
  void fail_monitors(std::optional<std::string> error);
  void set_theme(Theme theme);
  void set_data_dir(std::filesystem::path dir);
  void fail_window_builds(std::optional<std::string> error);
  void set_screens(std::vector<ScreenDescription> screens);
  // The rectangle the tray host tells for the icon (none by default).
  void set_tray_rect(const std::string& id, std::optional<Rect> rect);

  // ---- records
  std::vector<std::string> ops() const;
  void clear_ops();
  std::vector<Emit> emits() const;
  std::vector<Delivery> deliveries() const;
  std::optional<WindowState> window(const std::string& label) const;
  std::optional<TrayConfig> tray(const std::string& id) const;
  std::vector<std::string> tray_updates(const std::string& id) const;
  std::optional<int> exit_code() const;
  int restarts() const;
  bool accessory() const;

  // ---- Backend
  Result<void> init(std::shared_ptr<const ShellContext> context) override;
  int run(std::function<void()> ready, std::function<void()> reopen) override;
  void quit(int code) override;
  void post(std::function<void()> task) override;
  void post_after(std::chrono::nanoseconds delay, std::function<void()> task,
                  std::function<bool()> wanted) override;
  bool on_main_thread() const override;
  bool accepting() const override;
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config,
                                                      std::shared_ptr<WindowSink> sink) override;
  Result<std::unique_ptr<NativeTray>> create_tray(const TrayConfig& config,
                                                  std::shared_ptr<TraySink> sink) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::filesystem::path> user_data_dir() override;
  void set_accessory(bool accessory) override;
  void restart() override;
  std::vector<ScreenDescription> screen_descriptions() override;
  bool pages_say_ready() const override { return o_.pages_say_ready; }
  void emitted(const std::optional<std::string>& target, const std::string& event,
               const Json& payload) override;

  // Used by the fake's windows and trays.
  void log(std::string op);
  struct WindowSlot {
    WindowState state;
    std::shared_ptr<WindowSink> sink;
    bool alive = true;
  };
  struct TraySlot {
    TrayConfig config;
    std::shared_ptr<TraySink> sink;
    std::vector<std::string> updates;
    std::optional<Rect> rect;
  };
  mutable std::mutex mutex;
  std::map<std::string, WindowSlot> windows;  // under mutex
  std::map<std::string, TraySlot> trays;      // under mutex
  std::vector<Delivery> deliveries_;          // under mutex

 private:
  Options o_;
  std::filesystem::path own_dir_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::thread::id main_;
  std::function<void()> reopen_;
  std::deque<std::function<void()>> queue_;  // under mutex
  // Delayed tasks by deadline on the manual clock, then by the order they came; under mutex.
  struct Delayed {
    std::function<void()> task;
    std::function<bool()> wanted;
  };
  std::multimap<platform::Instant, Delayed> timers_;
  // Moves the tasks whose deadline has passed to the back of the queue, earliest first; the
  // mutex is held. Returns how many moved.
  std::size_t queue_due_timers();
  std::condition_variable cv_;
  bool quit_ = false;
  bool finished_ = false;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  bool accessory_ = false;
  std::optional<std::string> monitors_error_, build_error_;
  std::vector<std::string> ops_;
  std::vector<Emit> emits_;
};

}  // namespace webshell::fake
