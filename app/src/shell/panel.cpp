#include "shell/panel.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "later.hpp"
#include "platform/clock.hpp"
#include "shell/effects.hpp"
#include "shell/islands.hpp"
#include "shell/session_link.hpp"

namespace lumarel_lib::shell {

namespace {

// The platform too, so that the page's first paint names the right keys before any system read.
constexpr const char* kPanelScript =
    "window.__LM_SHELL = 'panel'; window.__LM_MATERIAL = 'native'; window.__LM_PLATFORM = 'linux';";
// A window manager may move the focus as islands appear; a focus loss this soon after is theirs.
constexpr std::int64_t kIslandFocusGraceMs = 700;
constexpr double kFadeIn = 0.18;
constexpr double kFadeOut = 0.13;
constexpr auto kHideDelay = std::chrono::milliseconds(150);

bool visible(const webshell::Window& w) {
  auto v = w.is_visible();
  return v && *v;
}

// The panel's closing, owned by the application. The hide timer and the flag change on the main
// thread, so an open cancels a pending hide before it can run.
struct PanelState {
  mutable std::mutex mutex;
  bool closing = false;       // under mutex
  bool show_on_load = false;  // under mutex
  webshell::Timer hide;       // main thread only
};

}  // namespace

webshell::Result<void> create_main_window(const webshell::App& app) {
  auto built = webshell::WebviewWindowBuilder(app, "main", "index.html")
                   .title("Lumarel")
                   .inner_size(380, 560)
                   .visible(false)
                   .resizable(false)
                   .decorations(false)
                   .transparent(true)
                   .always_on_top(true)
                   .shadow(false)
                   .waits_for_page(true)
                   .initialization_script(kPanelScript)
                   .on_page_load([](const webshell::Window& w, const webshell::PageLoadEvent& e) {
                     if (e.stage != webshell::PageLoadEvent::Stage::Finished) return;
                     {
                       const auto panel = owned<PanelState>(w.app());
                       std::lock_guard guard(panel->mutex);
                       if (!std::exchange(panel->show_on_load, false)) return;
                     }
                     // A lock begun before the page loaded keeps the panel closed: it would
                     // take the focus from the islands of that lock.
                     if (!no_lock_runs(w.app())) return;
                     show_panel(w.app());
                   })
                   .build();
  if (!built) return platform::unexpected(built.error());
  built->on_window_event([](const webshell::Window& w, const webshell::WindowEvent& e) {
    if (e.kind != webshell::WindowEvent::Kind::Focused || e.focused) return;
    const std::int64_t now = platform::clock()->unix_ms();
    const std::uint64_t shown = islands_seen(w.app())->shown_at.load();
    const std::uint64_t since = now > 0 && std::uint64_t(now) > shown ? std::uint64_t(now) - shown : 0;
    if (since >= std::uint64_t(kIslandFocusGraceMs)) hide_panel(w.app());
  });
  return {};
}

void show_panel(const webshell::App& app) {
  {
    const auto place = panel_place(app);
    std::lock_guard guard(place->mutex);
    place->tray_rect.reset();
  }
  open_panel(app);
}

void show_panel_without_focus(const webshell::App& app) {
  {
    const auto place = panel_place(app);
    std::lock_guard guard(place->mutex);
    place->tray_rect.reset();
  }
  open_panel(app, Focus::Leave);
}

void toggle_panel(const webshell::App& app, std::array<double, 4> rect) {
  if (auto w = app.get_window("main"); w && visible(*w)) {
    hide_panel(app);
    return;
  }
  {
    const auto place = panel_place(app);
    std::lock_guard guard(place->mutex);
    place->tray_rect = rect;
  }
  open_panel(app);
}

bool panel_closing(const webshell::App& app) {
  const auto panel = owned<PanelState>(app);
  std::lock_guard guard(panel->mutex);
  return panel->closing;
}

void show_panel_on_load(const webshell::App& app, bool show) {
  const auto panel = owned<PanelState>(app);
  std::lock_guard guard(panel->mutex);
  panel->show_on_load = show;
}

bool shows_panel_on_load(const webshell::App& app) {
  const auto panel = owned<PanelState>(app);
  std::lock_guard guard(panel->mutex);
  return panel->show_on_load;
}

void open_panel(const webshell::App& app, Focus focus) {
  on_main(app, [app, focus] {
    auto w = app.get_window("main");
    if (!w) return;
    const auto panel = owned<PanelState>(app);
    panel->hide.cancel();
    bool was_closing = false;
    {
      std::lock_guard guard(panel->mutex);
      was_closing = std::exchange(panel->closing, false);
    }
    // A panel that comes up unasked must not take the keys being wiped: it shows without the
    // focus and does not take it on a click either, until it hides. One open already keeps its
    // focus. Every other open takes the focus again.
    if (focus == Focus::Take) {
      (void)w->set_accepts_focus(true);
    } else if (was_closing || !visible(*w)) {
      (void)w->set_accepts_focus(false);
    }
    std::optional<double> height;
    {
      const auto place = panel_place(app);
      std::lock_guard guard(place->mutex);
      height = place->height;
    }
    // A hidden panel shows once its page has taken the place it is given (its caret, its room).
    const bool hidden = !was_closing && !visible(*w);
    if (hidden) (void)w->await_page();
    place_panel(app, *w, height ? std::optional(std::make_pair(kPanelWidth, *height)) : std::nullopt);
    // A panel caught fading out fades back in from where it is.
    if (hidden) fade_panel(*w, 0, 0);
    (void)w->show();
    (void)w->unminimize();
    if (focus == Focus::Take) (void)w->set_focus();
    fade_panel(*w, 1, kFadeIn);
    (void)app.emit_to("main", "panel-open", nullptr);
  });
}

void hide_panel(const webshell::App& app) {
  on_main(app, [app] {
    auto w = app.get_window("main");
    if (!w || !visible(*w)) return;
    const auto panel = owned<PanelState>(app);
    {
      std::lock_guard guard(panel->mutex);
      if (std::exchange(panel->closing, true)) return;
    }
    (void)app.emit_to("main", "panel-closing", nullptr);
    fade_panel(*w, 0, kFadeOut);
    panel->hide = later(app, kHideDelay, [window = *w](const webshell::App& app) {
      (void)window.hide();
      const auto panel = owned<PanelState>(app);
      std::lock_guard guard(panel->mutex);
      panel->closing = false;
    });
  });
}

void reopen(const webshell::App& app) {
  if (auto welcome = app.get_window("welcome")) {
    (void)welcome->show();
    (void)welcome->unminimize();
    (void)welcome->set_focus();
    return;
  }
  show_panel(app);
}

}  // namespace lumarel_lib::shell
