/*
 * Places the panel window below or above the tray icon, inside its display's work area.
 * place_panel gathers the anchor (a rectangle stored by a tray click, else the tray icon's own
 * rectangle), the display and the panel's physical size. The pure compute_placement then picks the
 * position and caret. place_panel moves the window, sends the layout to the page and stores it in
 * PanelPlace. fit_panel records a height from the page and re-places a visible panel.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "later.hpp"
#include "shell/effects.hpp"
#include "shell/tray.hpp"
#include "webshell/effects.hpp"

namespace lumarel_lib::shell {

namespace {

// Logical pixels; compute_placement scales the margin to physical pixels.
constexpr double kMargin = 8.0;
constexpr double kMinRoom = 200.0;
constexpr double kMinHeight = 200.0;
constexpr double kMaxHeight = 2000.0;

// A rectangle stored by a tray click wins and never counts as hidden. Otherwise the tray icon's
// own rectangle is converted to physical pixels, and a missing one, or one whose width is not
// positive (NaN included), gives no anchor.
std::optional<PlacementAnchor> find_anchor(const webshell::App& app, double scale) {
  {
    const auto place = panel_place(app);
    std::lock_guard guard(place->mutex);
    if (place->tray_rect) {
      const auto& r = *place->tray_rect;
      return PlacementAnchor{r[0], r[1], r[2], r[3], false};
    }
  }
  auto tray = app.tray_by_id("main");
  if (!tray) return std::nullopt;
  auto rect = tray->rect();
  if (!rect || !*rect) return std::nullopt;
  const auto r = physical_rect(**rect, scale);
  if (!(r[2] > 0)) return std::nullopt;
  return PlacementAnchor{r[0], r[1], r[2], r[3], behind_notch(app, r)};
}

// The display under the anchor's top-left corner; the primary display when there is no anchor or
// no display there.
std::optional<webshell::Monitor> find_monitor(const webshell::App& app,
                                              const std::optional<PlacementAnchor>& anchor) {
  if (anchor) {
    auto m = app.monitor_from_point(anchor->x, anchor->y);
    if (m && *m) return **m;
  }
  auto primary = app.primary_monitor();
  if (!primary || !*primary) return std::nullopt;
  return **primary;
}

}  // namespace

webshell::Json caret_json(const std::optional<double>& caret) {
  if (!caret) return nullptr;
  return webshell::Json{{"x", *caret}};
}

webshell::Json to_json(const PanelLayout& layout) {
  webshell::Json out = webshell::Json::object();
  out["caret"] = layout.caret ? webshell::Json(*layout.caret) : webshell::Json(nullptr);
  out["room"] = layout.room;
  out["iconHidden"] = layout.icon_hidden;
  return out;
}

// When lo exceeds hi the result is hi.
double hold(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Rounds to the nearest integer, maps NaN to 0 and saturates at the int32 bounds rather than
// overflowing the cast.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

Placement compute_placement(const PlacementInput& in) {
  const double s = in.scale > 0 ? in.scale : 1.0;
  const double margin = kMargin * s;
  const auto& a = in.area;
  double x = 0, y_target = 0;
  std::optional<double> caret;
  // Without a usable anchor the panel sits at the work area's top right, one margin off the right
  // edge, with no caret.
  if (!in.anchor || in.anchor->hidden) {
    x = a.left + a.width - in.width - margin;
    y_target = a.top;
  } else {
    const auto& r = *in.anchor;
    const double cx = r.x + r.width * 0.5;
    // Example: work area 0..1920, panel width 760, margin 16 (scale 2), icon centre 1900:
    // hold(1520, 16, 1144) gives x = 1144.
    x = hold(cx - in.width * 0.5, a.left + margin, a.left + a.width - in.width - margin);
    if (a.top + a.height * 0.5 > r.y) {
      // An icon in the upper half, as a menu-bar icon is: hang below it. An icon at the screen's
      // edge lies beyond the caret's reach from a panel kept off the edge by the margin: the panel
      // gives up the margin, up to the work area's edge, for the caret to reach it clear of the
      // rounded corners (nearer still, the outline rounds its corner less).
      const double clear = webshell::kCaretClear * s;
      if (cx - x < clear) x = std::min(x, std::max(cx - clear, a.left));
      if (cx - x > in.width - clear)
        x = std::max(x, std::min(cx - (in.width - clear), a.left + a.width - in.width));
      y_target = r.y + r.height;
      // The caret is in logical pixels from the panel's left edge, and is set only for a panel
      // hung below the icon.
      caret = (cx - x) / s;
    } else {
      // An icon in the lower half: the panel stands on top of it, with no caret.
      y_target = r.y - in.height;
    }
  }
  // A panel taller than the work area keeps its top in view.
  const double y = hold(y_target, a.top, std::max(a.top + a.height - in.height, a.top));
  Placement out;
  out.x = to_i32(x);
  out.y = to_i32(y);
  out.layout.caret = caret;
  // In logical pixels and never below 200, whatever the panel's own height.
  out.layout.room = std::max(a.height / s - kMargin, kMinRoom);
  out.layout.icon_hidden = in.anchor && in.anchor->hidden;
  return out;
}

void place_panel(const webshell::App& app, const webshell::Window& panel,
                 std::optional<std::pair<double, double>> size) {
  // Reposts itself so that the reads and moves below run on the main thread.
  if (!app.on_main_thread()) {
    (void)app.run_on_main_thread([app, panel, size] { place_panel(app, panel, size); });
    return;
  }
  double scale = 1.0;
  if (auto s = panel.scale_factor(); s && *s > 0) scale = *s;
  PlacementInput in;
  in.scale = scale;
  // A given size is logical and is scaled to physical. Otherwise the window's outer size is
  // already physical, and without it nothing moves.
  if (size) {
    in.width = size->first * scale;
    in.height = size->second * scale;
  } else {
    auto outer = panel.outer_size();
    if (!outer) return;
    in.width = outer->width;
    in.height = outer->height;
  }
  in.anchor = find_anchor(app, scale);
  const auto monitor = find_monitor(app, in.anchor);
  if (!monitor) return;
  const auto& wa = monitor->work_area;
  in.area = {double(wa.position.x), double(wa.position.y), double(wa.size.width), double(wa.size.height)};

  const Placement placed = compute_placement(in);
  (void)panel.set_position(webshell::PhysicalPosition{placed.x, placed.y});
  (void)app.emit_to("main", "panel-caret", caret_json(placed.layout.caret));
  (void)app.emit_to("main", "panel-room", placed.layout.room);
  (void)app.emit_to("main", "panel-icon-hidden", placed.layout.icon_hidden);
  {
    const auto place = panel_place(app);
    std::lock_guard guard(place->mutex);
    place->layout = placed.layout;
  }
  (void)panel.shape_panel(in.width / scale, in.height / scale, placed.layout.caret);
}

void fit_panel(const webshell::App& app, double height) {
  auto panel = app.get_window("main");
  if (!panel) return;
  if (std::isnan(height)) return;  // no height to hold
  // Clamped to 200..2000 and stored so that the next open_panel uses it. A hidden panel is only
  // resized; it is placed when it next opens.
  const double h = hold(height, kMinHeight, kMaxHeight);
  {
    const auto place = panel_place(app);
    std::lock_guard guard(place->mutex);
    place->height = h;
  }
  (void)panel->set_size(webshell::LogicalSize{kPanelWidth, h});
  auto visible = panel->is_visible();
  if (visible && *visible) place_panel(app, *panel, std::make_pair(kPanelWidth, h));
}

std::optional<PanelLayout> panel_layout(const webshell::App& app) {
  const auto place = panel_place(app);
  std::lock_guard guard(place->mutex);
  return place->layout;
}

std::shared_ptr<PanelPlace> panel_place(const webshell::App& app) { return owned<PanelPlace>(app); }

}  // namespace lumarel_lib::shell
