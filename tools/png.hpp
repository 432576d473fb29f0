#pragma once
// Just enough PNG for our icons: 8-bit RGBA, not interlaced.

#include <cstdint>
#include <string>
#include <vector>

namespace gen {

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // straight alpha, rows top to bottom
};

std::string encode_png(const Rgba& image);
// Throws with a reason for anything but 8-bit RGBA without interlacing.
Rgba decode_png(const std::string& file);

}  // namespace gen
