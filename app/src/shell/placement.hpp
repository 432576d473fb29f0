#pragma once
// Panel placement: the panel hangs under the tray icon, centred as far as the work area allows,
// with a caret pointing at the icon; without a known icon it goes to the top right.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "webshell/app.hpp"

namespace lumarel_lib::shell {

inline constexpr double kPanelWidth = 380.0;

// Where the caret points, in logical pixels from the panel's left edge.
struct Caret {
  double x = 0;
};

// The result of the last placement.
struct PanelLayout {
  std::optional<double> caret;  // absent when the panel does not hang below the icon
  double room = 0;              // vertical room in logical pixels
  bool icon_hidden = false;     // the icon lies behind the camera housing
  bool operator==(const PanelLayout&) const = default;
};
webshell::Json to_json(const PanelLayout& layout);
webshell::Json caret_json(const std::optional<double>& caret);

// Where the panel was asked to go and went; one per application.
struct PanelPlace {
  std::mutex mutex;
  // The tray icon's rectangle (x, y, width, height in physical pixels) as last clicked.
  std::optional<std::array<double, 4>> tray_rect;
  // The panel height in logical pixels last asked for by the page.
  std::optional<double> height;
  // The result of the last placement.
  std::optional<PanelLayout> layout;
};
std::shared_ptr<PanelPlace> panel_place(const webshell::App& app);

// ---- the placement rule, free of windows (physical pixels unless said otherwise)

struct PlacementAnchor {
  double x = 0, y = 0, width = 0, height = 0;
  bool hidden = false;  // behind the camera housing
};
struct PlacementArea {
  double left = 0, top = 0, width = 0, height = 0;
};
struct PlacementInput {
  double scale = 1.0;
  double width = 0, height = 0;  // the panel
  std::optional<PlacementAnchor> anchor;
  PlacementArea area;  // the work area of the anchor's display, or the primary one
};
struct Placement {
  std::int32_t x = 0, y = 0;
  PanelLayout layout;
};
Placement compute_placement(const PlacementInput& in);

// v held to [lo, hi], the lower bound first: when lo > hi the upper bound wins.
double hold(double v, double lo, double hi);
// Rounded half away from zero, saturated to the int32 range; not-a-number becomes 0.
std::int32_t to_i32(double v);

// ---- the panel window

// Moves the panel under the tray icon, tells its page and reshapes it. size: logical width and
// height; without one, the window's current outer size. Runs on the main thread (queued there
// when called elsewhere) so that placements never interleave.
void place_panel(const webshell::App& app, const webshell::Window& panel,
                 std::optional<std::pair<double, double>> size);
// The page's wanted height, held to 200..2000: stored, applied, and placed when the panel shows.
void fit_panel(const webshell::App& app, double height);
std::optional<PanelLayout> panel_layout(const webshell::App& app);

}  // namespace lumarel_lib::shell
