#pragma once
// The seam between the shell's common code and a windowing backend (GTK or the in-memory fake).
// Everything here is called on the main thread, except Backend::post, post_after and
// on_main_thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webshell/app.hpp"
#include "webshell/effects.hpp"

namespace webshell {

// What a native window reports to the shell, on the main thread.
class WindowSink {
 public:
  virtual ~WindowSink() = default;
  virtual void page_load(const PageLoadEvent& event) = 0;
  // A CloseRequested event that no handler prevents is followed by the window's destruction.
  virtual void window_event(const WindowEvent& event) = 0;
  // A page called the bridge. page_url is the webview's own URL, not anything the page says.
  // reply(true, json) resolves the call, reply(false, text) rejects it; main thread only.
  virtual void invoke(const std::string& page_url, const std::string& command, Json args,
                      std::function<void(bool ok, const std::string& body)> reply) = 0;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;  // destroys the native window
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void set_position(const Position& p) = 0;
  virtual void set_size(const Size& s) = 0;
  virtual void start_dragging() = 0;
  virtual void set_skip_taskbar(bool skip) = 0;
  // The build option accepts_focus, changed for the window's later showings and focus requests.
  virtual void set_accepts_focus(bool accepts) = 0;
  virtual bool is_visible() = 0;
  virtual double scale_factor() = 0;
  virtual PhysicalSize outer_size() = 0;
  virtual PhysicalSize inner_size() = 0;
  virtual PhysicalPosition outer_position() = 0;
  virtual Theme theme() = 0;
  virtual void* native_handle() = 0;
  // Delivers an event to the page's listeners (ids as registered by the page).
  virtual void deliver_event(const std::string& event, const Json& payload) = 0;
  virtual void eval(const std::string& script) = 0;

  // Effects. Cuts the window to the panel outline (width and height in logical pixels, caret x
  // from the left edge) and paints its surface inside it; the first call sets the surface up.
  virtual void shape(double width, double height, std::optional<double> caret) = 0;
  // Moves the window's opacity to alpha over the duration (at once for 0 or less).
  virtual void fade(double alpha, double seconds) = 0;
  // Keeps the window above others at the level (kLevelAboveMenuBar or kLevelFloating), on every
  // workspace, out of the taskbar and pager.
  virtual void float_at_level(int level) = 0;
  // Where the screen shows no transparency (no compositing manager), paints the fill behind the
  // page and cuts the window to a rectangle with corners of the radius (logical pixels), following
  // later size and compositing changes; with a compositor the window stays transparent.
  virtual void surface(const Rgba& fill, double radius) = 0;
};

class TraySink {
 public:
  virtual ~TraySink() = default;
  virtual void menu_event(const std::string& item_id) = 0;
  virtual void icon_event(const TrayIconEvent& event) = 0;
};

class NativeTray {
 public:
  virtual ~NativeTray() = default;
  // Shows the whole configuration again (icon, tooltip, menu...).
  virtual void update(const TrayConfig& config) = 0;
  virtual std::optional<Rect> rect() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once by Builder::build.
  virtual Result<void> init(std::shared_ptr<const ShellContext> context) = 0;
  // Runs the event loop on the calling thread: ready() once when it is up, reopen() for every
  // later activation of the application. Returns the exit code given to quit().
  virtual int run(std::function<void()> ready, std::function<void()> reopen) = 0;
  virtual void quit(int code) = 0;
  // FIFO from any thread; tasks run on the main thread in the order they were posted.
  virtual void post(std::function<void()> task) = 0;
  // From any thread: task runs on the main thread once delay has passed, unless the loop has
  // ended by then. wanted() (any thread, cheap) turns false once the task has been cancelled; a
  // backend may drop such a task early.
  virtual void post_after(std::chrono::nanoseconds delay, std::function<void()> task,
                          std::function<bool()> wanted) = 0;
  virtual bool on_main_thread() const = 0;
  // False once the event loop has ended: nothing posted runs any more.
  virtual bool accepting() const = 0;

  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config,
                                                              std::shared_ptr<WindowSink> sink) = 0;
  virtual Result<std::unique_ptr<NativeTray>> create_tray(const TrayConfig& config,
                                                          std::shared_ptr<TraySink> sink) = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::filesystem::path> user_data_dir() = 0;
  virtual void set_accessory(bool accessory) = 0;
  // Replaces the process with a new start of the program; called after the loop's clean-up.
  virtual void restart() = 0;
  // The displays as the notch queries see them, the primary first; any thread. A system without
  // camera housings describes none.
  virtual std::vector<ScreenDescription> screen_descriptions() { return {}; }
  // Whether the pages of windows that wait for their page say when they are ready; a backend
  // without pages (the in-memory one, by default) has them ready from the start.
  virtual bool pages_say_ready() const { return true; }
  // Called for every emit with its target (nullopt: every window), before delivery.
  virtual void emitted(const std::optional<std::string>& target, const std::string& event,
                       const Json& payload) {
    (void)target, (void)event, (void)payload;
  }
};

}  // namespace webshell
