/*
 * Draws the tray's two icons from distance tests rather than stored pixels. draw samples every
 * pixel of the 64 by 64 image on a 4 by 4 grid and asks inked whether each sample point lies on
 * the drawing. It writes the covered share as alpha and leaves the colour bytes at zero.
 * tray_image builds each image once in a function-local static and returns references to it.
 */
#include "shell/tray_images.hpp"

#include <algorithm>
#include <cmath>

namespace lumarel_lib::shell {

namespace {

constexpr int kSize = 64;
constexpr int kSamples = 4;  // per axis, for soft edges

// Distance from (x, y) to a rounded rectangle's edge; negative inside.
double rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const double hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
  const double dx = std::max(std::abs(x - cx) - hx, 0.0), dy = std::max(std::abs(y - cy) - hy, 0.0);
  const double inside = std::min(std::max(std::abs(x - cx) - hx, std::abs(y - cy) - hy), 0.0);
  // Example for the body (6, 22, 58, 54, r 7): the centre is (32, 38), hx is 19 and hy is 9. At
  // (6, 38), dx is 7 and inside is 0, giving 7 − 7 = 0, on the edge. At the centre the result is
  // −9 − 7 = −16.
  return std::hypot(dx, dy) + inside - r;
}

double segment(double x, double y, double ax, double ay, double bx, double by) {
  const double vx = bx - ax, vy = by - ay;
  const double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(x - (ax + t * vx), y - (ay + t * vy));
}

bool inked(double x, double y, bool locked) {
  // Body outline, 4 units thick, with curved corners.
  const double body = rounded_rect(x, y, 6, 22, 58, 54, 7);
  // Keeping only distances in (−4, 0] draws a band lying just inside the body's edge instead of
  // filling it.
  if (body <= 0 && body > -4) return true;
  // Three key marks and a long space bar.
  for (double kx : {16.0, 29.0, 42.0})
    if (rounded_rect(x, y, kx, 30, kx + 6, 35, 1.5) <= 0) return true;
  if (rounded_rect(x, y, 18, 42, 46, 47, 2) <= 0) return true;
  // A short cable rising from the top edge.
  if (segment(x, y, 32, 22, 32, 10) <= 2) return true;
  // The strike-through runs corner to corner, 6 units wide, and is drawn only for the locked look.
  return locked && segment(x, y, 6, 6, 58, 58) <= 3;
}

webshell::Image draw(bool locked) {
  webshell::Image image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          hits += inked(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples, locked);
      // Alpha is byte 3 of each pixel. For example, 8 of 16 samples inked gives 8 × 255 / 16 = 127
      // after integer division.
      image.rgba[(py * kSize + px) * 4 + 3] = static_cast<std::uint8_t>(hits * 255 / (kSamples * kSamples));
    }
  }
  return image;
}

}  // namespace

const webshell::Image& tray_image(bool locked) {
  static const webshell::Image unlocked_image = draw(false);
  static const webshell::Image locked_image = draw(true);
  return locked ? locked_image : unlocked_image;
}

}  // namespace lumarel_lib::shell
