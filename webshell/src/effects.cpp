/*
 * Builds the outline of a panel with rounded corners and an optional caret rising from its top
 * edge, as a list of path operations. path_text writes those operations as PDF path operators, and
 * mask_document wraps them in a minimal one-page PDF whose page is the panel's size. behind_notch
 * and main_screen_has_notch separately test screen descriptions for a top inset.
 */
#include "webshell/effects.hpp"

#include <algorithm>
#include <charconv>

namespace webshell {

namespace {

constexpr double kRadius = 12.0;
// The handle length of a quarter circle of radius 12 (12 x 0.5523).
constexpr double kHandle = 6.6276;
constexpr double kInset = kRadius - kHandle;  // 5.3724
constexpr double kCaretRise = 16.0;
constexpr double kCaretHalf = kCaretNearest;
static_assert(kCaretClear == kRadius + kCaretHalf);

// A coordinate: a computed number, or the outline's literal zero.
struct C {
  double v;
  // When set, path_text writes a bare 0 instead of the two-decimal form.
  bool zero = false;
};
constexpr C kZero{0.0, true};

// Keeps each point's values and its zero flags in two parallel vectors at the same index.
PathOp op(PathOp::Kind kind, std::initializer_list<std::array<C, 2>> points) {
  PathOp o;
  o.kind = kind;
  for (const auto& p : points) {
    o.points.push_back({p[0].v, p[1].v});
    o.zero.push_back({p[0].zero, p[1].zero});
  }
  return o;
}

// Locale-independent: the process locale may write a decimal comma.
void append_number(std::string& out, double v, bool literal_zero) {
  if (literal_zero) {
    out += '0';
    return;
  }
  char buf[64];
  // Two fixed decimals: 5.3724 is written "5.37".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  out.append(buf, r.ptr);
}

// Cross-reference offsets are ten digits, so 147 becomes "0000000147"; a longer number is written
// unpadded.
void append_padded(std::string& out, std::size_t offset) {
  std::string digits = std::to_string(offset);
  out.append(digits.size() < 10 ? 10 - digits.size() : 0, '0');
  out += digits;
}

}  // namespace

std::vector<PathOp> panel_outline(double width, double height, std::optional<double> caret) {
  using K = PathOp::Kind;
  const double W = width, H = height;
  // The negated tests also reject NaN. An empty result means no shape, and mask_document then
  // returns an empty string.
  if (!(W >= kMinShapeSide) || !(H >= kMinShapeSide)) return {};
  // With a caret, the body's top T sits 16 below H, leaving room for the caret above it.
  const double T = caret ? H - kCaretRise : H;
  // Lower bound first, then the upper: the caret's centre stays half its width from either side.
  const double centre = caret ? std::min(std::max(*caret, kCaretHalf), W - kCaretHalf) : W / 2;
  // A caret nearer a side than its corner and half its width rounds that top corner less.
  const double left = caret ? std::clamp(centre - kCaretHalf, 0.0, kRadius) : kRadius;
  const double right = caret ? std::clamp((W - centre) - kCaretHalf, 0.0, kRadius) : kRadius;
  // Handles scale with each corner's radius so the corners keep the same curvature: a radius of 6
  // gets a handle of 3.3138.
  const double left_handle = left * (kHandle / kRadius), right_handle = right * (kHandle / kRadius);
  std::vector<PathOp> ops;
  // The path starts at (0, 12), goes up the left side, across the top, down the right side and
  // back along the bottom. The bottom corners always keep the full radius.
  ops.push_back(op(K::Move, {{kZero, C{kRadius}}}));
  ops.push_back(op(K::Line, {{kZero, C{T - left}}}));
  ops.push_back(
      op(K::Curve, {{kZero, C{(T - left) + left_handle}}, {C{left - left_handle}, C{T}}, {C{left}, C{T}}}));
  if (caret) {
    // B is the caret's left foot. The caret spans B to B + 26, and both ends sit at top - 14,
    // which equals T.
    const double B = centre - kCaretHalf;
    const double top = H - 2;
    ops.push_back(op(K::Line, {{C{B}, C{top - 14}}}));
    ops.push_back(
        op(K::Curve, {{C{B + 2.2}, C{top - 14}}, {C{B + 3.6}, C{top - 13.1}}, {C{B + 4.6}, C{top - 11.8}}}));
    ops.push_back(op(K::Line, {{C{B + 10.4}, C{top - 3.2}}}));
    ops.push_back(
        op(K::Curve,
           {{C{B + 12.133}, C{top - 0.8}}, {C{B + 13.867}, C{top - 0.8}}, {C{B + 15.6}, C{top - 3.2}}}));
    ops.push_back(op(K::Line, {{C{B + 21.4}, C{top - 11.8}}}));
    ops.push_back(
        op(K::Curve, {{C{B + 22.4}, C{top - 13.1}}, {C{B + 23.8}, C{top - 14}}, {C{B + 26}, C{top - 14}}}));
  }
  ops.push_back(op(K::Line, {{C{W - right}, C{T}}}));
  ops.push_back(op(
      K::Curve,
      {{C{(W - right) + right_handle}, C{T}}, {C{W}, C{(T - right) + right_handle}}, {C{W}, C{T - right}}}));
  ops.push_back(op(K::Line, {{C{W}, C{kRadius}}}));
  ops.push_back(
      op(K::Curve, {{C{W}, C{kInset}}, {C{(W - kRadius) + kHandle}, kZero}, {C{W - kRadius}, kZero}}));
  ops.push_back(op(K::Line, {{C{kRadius}, kZero}}));
  ops.push_back(op(K::Curve, {{C{kInset}, kZero}, {kZero, C{kInset}}, {kZero, C{kRadius}}}));
  // Carries no points; path_text writes it as "h f", which closes and fills the path.
  ops.push_back(op(K::CloseFill, {}));
  return ops;
}

std::string path_text(const std::vector<PathOp>& ops) {
  std::string out;
  for (const auto& o : ops) {
    if (o.kind == PathOp::Kind::CloseFill) {
      out += "h f\n";
      continue;
    }
    for (std::size_t i = 0; i < o.points.size(); ++i) {
      append_number(out, o.points[i][0], o.zero[i][0]);
      out += ' ';
      append_number(out, o.points[i][1], o.zero[i][1]);
      out += ' ';
    }
    // Each operation is written as its x y pairs followed by m, l or c.
    out += o.kind == PathOp::Kind::Move ? "m\n" : o.kind == PathOp::Kind::Line ? "l\n" : "c\n";
  }
  return out;
}

std::string mask_document(double width, double height, std::optional<double> caret) {
  const auto ops = panel_outline(width, height, caret);
  if (ops.empty()) return {};
  const std::string path = path_text(ops);
  std::string size;
  append_number(size, width, false);
  size += ' ';
  append_number(size, height, false);
  const std::string bodies[4] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + "] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(path.size()) + " >>\nstream\n" + path + "endstream",
  };
  std::string doc = "%PDF-1.4\n";
  // Each offset is the byte position where "n 0 obj" begins, as the cross-reference table
  // requires.
  std::size_t offsets[4];
  for (int i = 0; i < 4; ++i) {
    offsets[i] = doc.size();
    doc += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const std::size_t xref = doc.size();
  // Five entries: the free entry for object 0, then objects 1 to 4.
  doc += "xref\n0 5\n0000000000 65535 f \n";
  for (auto o : offsets) {
    append_padded(doc, o);
    doc += " 00000 n \n";
  }
  // startxref gives the byte position where "xref" begins.
  doc += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return doc;
}

bool behind_notch(const std::vector<ScreenDescription>& screens, std::array<double, 4> rect) {
  if (screens.empty()) return false;
  // Each screen's top is measured as h0 - (y + height), using the first screen's height.
  const double h0 = screens.front().height;
  const auto [x, y, w, h] = rect;
  const double x2 = x + w, y2 = y + h;
  for (const auto& s : screens) {
    // Only screens that report both side areas and a positive top inset are checked.
    if (!s.left_area_width || !s.right_area_width || !s.top_inset || !(*s.top_inset > 0)) continue;
    const double scale = s.scale;
    // The rect is divided by the screen's scale, and cy is its vertical midpoint.
    const double cy = (y2 / scale + y / scale) * 0.5;
    const double top = h0 - (s.y + s.height);
    if (!(top <= cy && cy <= top + *s.top_inset)) continue;
    const double gap_l = s.x + *s.left_area_width;
    const double gap_r = s.x + s.width - *s.right_area_width;
    // True when the rect strictly overlaps the gap between the two side areas, and that gap has a
    // positive width.
    if (x2 / scale > gap_l && gap_r > gap_l && x / scale < gap_r) return true;
  }
  return false;
}

bool main_screen_has_notch(const std::optional<ScreenDescription>& main) {
  return main && main->top_inset && *main->top_inset > 0;
}

}  // namespace webshell
