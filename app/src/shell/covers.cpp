#include "shell/covers.hpp"

#include <cstdio>
#include <string>

#include "shell/effects.hpp"

namespace lumarel_lib::shell {

void open_covers(const webshell::App& app) {
  auto monitors = app.available_monitors();
  if (!monitors) return;
  const webshell::Rgba background = page_surface(app);
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const auto& m = (*monitors)[i];
    const double s = m.scale_factor;
    auto built =
        webshell::WebviewWindowBuilder(app, "overlay-" + std::to_string(i), "overlay.html")
            .title("Lumarel: keyboard locked")
            .position(m.position.x / s, m.position.y / s)
            .inner_size(m.size.width / s, m.size.height / s)
            .resizable(false)
            .decorations(false)
            .always_on_top(true)
            .visible_on_all_workspaces(true)
            .focused(i == 0)
            .background_color(background)
            // A new web process takes a while to load the page, and a hold pressed on a
            // cover whose scripts have not run yet would do nothing: the cover shows once
            // its page has built itself, its hold control ready.
            .visible(false)
            .waits_for_page(true)
            .on_page_load([first = i == 0](const webshell::Window& w, const webshell::PageLoadEvent& e) {
              if (e.stage != webshell::PageLoadEvent::Stage::Finished) return;
              (void)w.show();
              if (first) (void)w.set_focus();
            })
            .build();
    if (!built) std::fprintf(stderr, "could not open overlay on monitor %zu: %s\n", i, built.error().c_str());
  }
}

void close_covers(const webshell::App& app) {
  for (const auto& w : app.windows())
    if (w.label().starts_with("overlay-")) (void)w.close();
}

}  // namespace lumarel_lib::shell
