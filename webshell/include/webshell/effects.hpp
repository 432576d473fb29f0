#pragma once
// Window effects the plain window settings do not offer: the panel's outline (a rounded body
// with an optional caret on its top edge) as a path and as a one-page PDF mask, the window
// levels, and the screen queries about a camera housing at the top of a display.
//
// Everything here is pure: the backends draw the same path operations that the document prints.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

// Below this width or height a window is not shaped at all.
inline constexpr double kMinShapeSide = 24.0;

// One operation of an outline, in points with the origin at the bottom left and y upward.
struct PathOp {
  enum class Kind { Move, Line, Curve, CloseFill };
  Kind kind = Kind::Move;
  // Move and Line: one point; Curve: two control points and the end point.
  std::vector<std::array<double, 2>> points;
  // Which coordinates are the literal zero of the outline, printed as "0" (x and y per point).
  std::vector<std::array<bool, 2>> zero;
};

// Where the caret can point: its centre stays kCaretClear from either side of the panel, clear of
// the rounded top corners; nearer a side (down to kCaretNearest, half the caret's width) that
// corner rounds less, so that a caret can still point at an icon at the screen's edge.
inline constexpr double kCaretClear = 25.0;
inline constexpr double kCaretNearest = 13.0;

// The panel's outline for a width W and height H in points, with the caret's centre at caret x
// points from the left edge when given (held to kCaretNearest from either side). Empty when W or
// H is under kMinShapeSide.
std::vector<PathOp> panel_outline(double width, double height, std::optional<double> caret);
// The outline as PDF path text: one operation per line, numbers with two decimals.
std::string path_text(const std::vector<PathOp>& ops);
// The one-page PDF document whose page (W x H) is filled by the outline; empty under the minimum.
std::string mask_document(double width, double height, std::optional<double> caret);

// Window levels: over the menu bar (pop-up menus), or over ordinary windows only.
inline constexpr int kLevelAboveMenuBar = 101;
inline constexpr int kLevelFloating = 3;

// A display as the notch queries see it: its frame in points with the origin at the bottom left
// of the primary display, its backing scale, and, where the system has them, the top inset of its
// safe area and the widths of the two areas left and right of the housing.
struct ScreenDescription {
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
  std::optional<double> top_inset;                          // nullopt: the system has no safe-area query
  std::optional<double> left_area_width, right_area_width;  // nullopt: no auxiliary areas
};

// Whether the rectangle {x, y, width, height} (physical pixels, origin at the top left of the
// primary display, y downward) lies behind a camera housing. screens[0] is the primary display.
bool behind_notch(const std::vector<ScreenDescription>& screens, std::array<double, 4> rect);
// Whether the main screen (when there is one) has a top inset.
bool main_screen_has_notch(const std::optional<ScreenDescription>& main);

}  // namespace webshell
