// Draws the application icon and writes the bundle icons.
//
//   lumarel_draw_icon <output folder>
//
// Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico: a clay-red square
// with softly curved corners, a cream wiping cloth lying diagonally across it and two small
// four-pointed sparkles at the upper right, on a transparent background. The drawing is
// defined on a 32-unit grid and sampled 16x16 times per pixel for smooth edges.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common.hpp"
#include "png.hpp"

namespace {

struct Colour {
  double r, g, b;
};
constexpr Colour CLAY{0xB4 / 255.0, 0x53 / 255.0, 0x2A / 255.0};
constexpr Colour CREAM{0xFF / 255.0, 0xF6 / 255.0, 0xEE / 255.0};
constexpr Colour FOLD{0xEE / 255.0, 0xDC / 255.0, 0xCC / 255.0};

// Works on the 32-unit grid: the point is clamped into the inner square 9..23 and counts as inside
// within 7 units of it. For example, (3,3) clamps to (9,9), giving 72 > 49, so it is outside;
// (5,5) gives 32 ≤ 49, so it is inside.
bool in_rounded_square(double x, double y) {
  constexpr double lo = 2.0, hi = 30.0, radius = 7.0;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  double cx = std::clamp(x, lo + radius, hi - radius);
  double cy = std::clamp(y, lo + radius, hi - radius);
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

// The cloth: a band rotated by -30 degrees through the middle, with rounded ends.
bool in_cloth(double x, double y, double half_width) {
  constexpr double angle = -0.5235987755982988;  // -30 degrees
  // The offset from the band's centre (16,17) is rotated into u along the band and v across it.
  double dx = x - 16.0, dy = y - 17.0;
  double u = dx * std::cos(angle) + dy * std::sin(angle);
  double v = -dx * std::sin(angle) + dy * std::cos(angle);
  constexpr double half_length = 10.5, round = 2.0;
  // This uses the same clamp test as the square, giving a rectangle 21 long and 2·half_width wide
  // with corners of radius 2; half_width must stay at least 2.
  double cu = std::clamp(u, -half_length + round, half_length - round);
  double cv = std::clamp(v, -half_width + round, half_width - round);
  double du = u - cu, dv = v - cv;
  return du * du + dv * dv <= round * round;
}

// A four-pointed star: |dx|^(1/2) + |dy|^(1/2) <= r^(1/2).
bool in_sparkle(double x, double y, double cx, double cy, double r) {
  // The tips reach r along each axis, but along a diagonal only r/4. With r = 3.6, that is 0.9.
  return std::sqrt(std::abs(x - cx)) + std::sqrt(std::abs(y - cy)) <= std::sqrt(r);
}

// Captureless lambdas convert to this plain function pointer.
struct Layer {
  Colour colour;
  bool (*inside)(double, double);
};

gen::Rgba draw(std::uint32_t size) {
  constexpr int SAMPLES = 16;
  // Pixels start all zero, so a pixel no layer touches stays fully transparent.
  gen::Rgba image{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0)};
  // Layers are painted in this order. FOLD is the wide cloth minus the narrow one, a 0.8-unit rim
  // over the cream. The sparkles are not clipped to the square.
  const Layer layers[] = {
      {CLAY, [](double x, double y) { return in_rounded_square(x, y); }},
      {CREAM, [](double x, double y) { return in_rounded_square(x, y) && in_cloth(x, y, 4.2); }},
      {FOLD, [](double x,
                double y) { return in_rounded_square(x, y) && in_cloth(x, y, 4.2) && !in_cloth(x, y, 3.4); }},
      {CREAM, [](double x, double y) { return in_sparkle(x, y, 23.0, 8.5, 3.6); }},
      {CREAM, [](double x, double y) { return in_sparkle(x, y, 26.8, 12.8, 1.8); }},
  };
  // This is grid units per pixel: 0.25 at 128 px, 0.125 at 256 px.
  const double scale = 32.0 / size;
  for (std::uint32_t py = 0; py < size; ++py) {
    for (std::uint32_t px = 0; px < size; ++px) {
      // Composite in premultiplied form, store straight alpha.
      double r = 0, g = 0, b = 0, a = 0;
      for (const Layer& layer : layers) {
        int hits = 0;
        for (int sy = 0; sy < SAMPLES; ++sy) {
          for (int sx = 0; sx < SAMPLES; ++sx) {
            // Samples sit at the centres of a 16x16 grid of sub-cells, so at most 256 hits are
            // counted.
            double x = (px + (sx + 0.5) / SAMPLES) * scale;
            double y = (py + (sy + 0.5) / SAMPLES) * scale;
            hits += layer.inside(x, y) ? 1 : 0;
          }
        }
        // Each layer's coverage is laid over what is beneath it with the "over" rule; r, g and b
        // stay premultiplied by a.
        double cover = static_cast<double>(hits) / (SAMPLES * SAMPLES);
        r = layer.colour.r * cover + r * (1 - cover);
        g = layer.colour.g * cover + g * (1 - cover);
        b = layer.colour.b * cover + b * (1 - cover);
        a = cover + a * (1 - cover);
      }
      std::uint8_t* p = image.pixels.data() + (std::size_t{py} * size + px) * 4;
      auto channel = [](double v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      // Dividing by a turns premultiplied colour back into straight colour. When a is 0, the
      // colour stays at the buffer's zeros, which also avoids dividing by zero.
      if (a > 0) {
        p[0] = channel(r / a);
        p[1] = channel(g / a);
        p[2] = channel(b / a);
      }
      p[3] = channel(a);
    }
  }
  return image;
}

void put_u32_be(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
void put_u16_le(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put_u32_le(std::string& out, std::uint32_t v) {
  put_u16_le(out, v & 0xffff);
  put_u16_le(out, v >> 16);
}

// Apple icon container with PNG members: "ic11" 32 px, "ic07" 128 px, "ic08" 256 px.
std::string icns(const std::string& p32, const std::string& p128, const std::string& p256) {
  std::string body;
  // Each member is a 4-byte type, then a big-endian length that counts its own 8-byte header, then
  // the PNG. A 1000-byte PNG is recorded as 1008.
  for (auto [type, png] : {std::pair{"ic11", &p32}, std::pair{"ic07", &p128}, std::pair{"ic08", &p256}}) {
    body += type;
    put_u32_be(body, static_cast<std::uint32_t>(png->size() + 8));
    body += *png;
  }
  std::string out = "icns";
  // The total length also counts the 8 bytes of the "icns" header.
  put_u32_be(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

// Windows icon container with PNG members.
std::string ico(const std::vector<std::pair<std::uint32_t, const std::string*>>& images) {
  std::string out;
  // The header holds reserved 0, type 1 (icon) and the image count.
  put_u16_le(out, 0);
  put_u16_le(out, 1);
  put_u16_le(out, static_cast<std::uint32_t>(images.size()));
  // Image data starts after the 6-byte header and 16 bytes per directory entry, so three images
  // begin at offset 54.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (auto [size, png] : images) {
    // A width or height byte of 0 stands for 256, which does not fit in a byte.
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += static_cast<char>(size >= 256 ? 0 : size);
    out += '\0';
    out += '\0';
    // The directory entry records one colour plane and 32 bits per pixel.
    put_u16_le(out, 1);
    put_u16_le(out, 32);
    put_u32_le(out, static_cast<std::uint32_t>(png->size()));
    put_u32_le(out, offset);
    offset += static_cast<std::uint32_t>(png->size());
  }
  // PNGs are appended in directory order, so the offsets computed above match.
  for (auto [size, png] : images) out += *png;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 on wrong usage and 1 on any exception thrown while drawing or writing.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  try {
    std::filesystem::path dir = argv[1];
    std::string p32 = gen::encode_png(draw(32));
    std::string p128 = gen::encode_png(draw(128));
    // The 256 px image serves both as the @2x file and as the largest icns and ico member.
    std::string p256 = gen::encode_png(draw(256));
    gen::write_if_changed(dir / "32x32.png", p32);
    gen::write_if_changed(dir / "128x128.png", p128);
    gen::write_if_changed(dir / "128x128@2x.png", p256);
    gen::write_if_changed(dir / "icon.icns", icns(p32, p128, p256));
    gen::write_if_changed(dir / "icon.ico", ico({{32, &p32}, {128, &p128}, {256, &p256}}));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "icon: %s\n", e.what());
    return 1;
  }
}
