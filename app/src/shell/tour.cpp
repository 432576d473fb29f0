/*
 * Opens the first-run tour window and records in a flag file that it was seen. show_welcome brings
 * an open "welcome" window forward; otherwise it hides the panel and builds a hidden window
 * coloured like the page surface, which shows itself once its page has loaded. The window's close
 * request writes the flag and schedules the panel to show after kPanelAfterTour, keeping that
 * timer in TourState. welcomed checks the flag path with a filesystem status query and counts a
 * missing data directory as already welcomed.
 */
#include "shell/tour.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "later.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "shell/effects.hpp"
#include "shell/panel.hpp"

namespace lumarel_lib::shell {

namespace {

using namespace std::chrono_literals;

// The panel follows once the tour's window has gone.
constexpr auto kPanelAfterTour = 320ms;

// The tour's follow-up, owned by the application; touched on the main thread only (the close
// request arrives there).
struct TourState {
  webshell::Timer panel_after;
};

void raise(const webshell::Window& w) {
  (void)w.show();
  (void)w.unminimize();
  (void)w.set_focus();
}

}  // namespace

webshell::Result<void> show_welcome(const webshell::App& app) {
  if (auto open = app.get_window("welcome")) {
    // An open tour is brought forward instead of being built again under the same label.
    raise(*open);
    return {};
  }
  hide_panel(app);
  const webshell::Rgba background = page_surface(app);
  auto built = webshell::WebviewWindowBuilder(app, "welcome", "welcome.html")
                   .title("Welcome to Lumarel")
                   .inner_size(520, 680)
                   .resizable(false)
                   .maximizable(false)
                   .visible(false)
                   .center()
                   .title_bar(webshell::WindowConfig::TitleBar::Transparent)
                   .hidden_title(true)
                   .background_color(background)
                   .waits_for_page(true)
                   .on_page_load([](const webshell::Window& w, const webshell::PageLoadEvent& e) {
                     // Earlier load stages are skipped. Together with visible(false), this means
                     // the window appears only once its page has finished loading.
                     if (e.stage != webshell::PageLoadEvent::Stage::Finished) return;
                     (void)w.show();
                     (void)w.set_focus();
                   })
                   .build();
  if (!built) return platform::unexpected(built.error());
  built->on_window_event([](const webshell::Window& w, const webshell::WindowEvent& e) {
    if (e.kind != webshell::WindowEvent::Kind::CloseRequested) return;
    const auto app = w.app();
    // The flag is written first. A failed write only prints to stderr, and the panel still
    // follows.
    mark_welcomed(app);
    owned<TourState>(app)->panel_after = later(app, kPanelAfterTour, show_panel);
  });
  return {};
}

void mark_welcomed(const webshell::App& app) {
  const auto path = welcome_flag(app);
  if (!path) return;
  if (auto saved = platform::files::replace_file(*path, "1"); !saved)
    std::fprintf(stderr, "lumarel: the tour was not marked as seen: %s\n", saved.error().c_str());
}

void finish_welcome(const webshell::App& app) {
  if (auto w = app.get_window("welcome")) (void)w->close();
}

}  // namespace lumarel_lib::shell

namespace lumarel_lib {

std::optional<std::filesystem::path> welcome_flag(const webshell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "welcomed-v1";
}

bool welcomed(const webshell::App& app) {
  auto path = welcome_flag(app);
  // Without a data directory no flag can ever be written, so returning true keeps the tour from
  // being offered at every start.
  if (!path) return true;
  std::error_code ec;
  (void)std::filesystem::status(*path, ec);
  // Only a status query that reports no error counts as seen. The returned status itself is never
  // looked at.
  return !ec;
}

}  // namespace lumarel_lib
