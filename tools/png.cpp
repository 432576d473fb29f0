/*
 * Encodes and decodes PNG files, limited to 8-bit RGBA without interlacing. encode_png writes
 * every row with filter none, deflates the rows with zlib and wraps them in IHDR, IDAT and IEND
 * chunks. decode_png walks the chunks, checks each CRC, joins the IDAT data, inflates it, and then
 * undoes each row's filter to produce the pixels. Both share the signature and the big-endian
 * chunk helpers.
 */
#include "png.hpp"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace gen {

namespace {

// The literal carries a trailing null, so every use takes exactly 8 bytes.
constexpr char SIGNATURE[] = "\x89PNG\r\n\x1a\n";

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Big-endian read. It throws when fewer than 4 bytes remain, which also catches a file cut off
// inside a length or CRC field.
std::uint32_t get_u32(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) throw std::runtime_error("PNG ends inside a chunk");
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The length counts only the data. The CRC-32 covers the type and the data but not the length.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Picks whichever of left a, up b or upper-left c is closest to a+b-c, with ties going to a, then
// b. For example, a=10, b=20, c=15 gives p=15, pa=5, pb=5, pc=0, so c is returned.
int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

std::string encode_png(const Rgba& image) {
  std::string raw;
  // Each pixel is 4 bytes, so width 3 gives 12 bytes per row, or 13 bytes in raw with the filter
  // byte.
  const std::size_t stride = std::size_t{image.width} * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(image.pixels.data() + y * stride), stride);
  }
  // compressBound is an upper bound. compress2 at level 9 overwrites size with the real length,
  // and the buffer is then trimmed to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    throw std::runtime_error("zlib compression failed");
  }
  deflated.resize(size);

  std::string out(SIGNATURE, 8);
  std::string ihdr;
  put_u32(ihdr, image.width);
  put_u32(ihdr, image.height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", deflated);
  put_chunk(out, "IEND", "");
  return out;
}

Rgba decode_png(const std::string& file) {
  if (file.compare(0, 8, std::string(SIGNATURE, 8)) != 0) throw std::runtime_error("not a PNG file");
  Rgba image;
  std::string idat;
  bool header = false;
  for (std::size_t at = 8; at < file.size();) {
    std::uint32_t len = get_u32(file, at);
    // Checked before any substr, so the type, the data and the trailing CRC are all inside the
    // file.
    if (at + 12 + std::size_t{len} > file.size()) throw std::runtime_error("PNG ends inside a chunk");
    std::string type = file.substr(at + 4, 4);
    std::string data = file.substr(at + 8, len);
    std::string body = file.substr(at + 4, 4 + std::size_t{len});
    if (get_u32(file, at + 8 + len) !=
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))) {
      throw std::runtime_error("PNG chunk " + type + " has a bad checksum");
    }
    at += 12 + std::size_t{len};
    // Other chunk types are skipped once their CRC has passed. IEND ends the walk, even if bytes
    // follow it.
    if (type == "IHDR") {
      if (len != 13) throw std::runtime_error("PNG header has the wrong size");
      image.width = get_u32(data, 0);
      image.height = get_u32(data, 4);
      if (data.substr(8, 5) != std::string("\x08\x06\x00\x00\x00", 5)) {
        throw std::runtime_error("PNG is not 8-bit RGBA without interlacing");
      }
      header = true;
    } else if (type == "IDAT") {
      idat += data;
    } else if (type == "IEND") {
      break;
    }
  }
  // The 4096 limit bounds the buffer below at about 67 MB ((4096*4+1)*4096 bytes).
  if (!header || image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    throw std::runtime_error("PNG has no usable header");
  }
  const std::size_t stride = std::size_t{image.width} * 4;
  // The buffer has exactly the expected size. uncompress fails on data that would overflow it, and
  // the raw_size check rejects data that is too short.
  std::string raw((stride + 1) * image.height, '\0');
  uLongf raw_size = static_cast<uLongf>(raw.size());
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size, reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK ||
      raw_size != raw.size()) {
    throw std::runtime_error("PNG image data does not inflate to its size");
  }
  image.pixels.assign(stride * image.height, 0);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    int filter = static_cast<unsigned char>(raw[y * (stride + 1)]);
    const auto* in = reinterpret_cast<const std::uint8_t*>(raw.data() + y * (stride + 1) + 1);
    std::uint8_t* row = image.pixels.data() + y * stride;
    // a is the same channel one pixel to the left. b and c come from the row already decoded
    // above. On the first row, and at x<4, the missing neighbours count as 0.
    const std::uint8_t* up = y ? row - stride : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      int a = x >= 4 ? row[x - 4] : 0;
      int b = up ? up[x] : 0;
      int c = (up && x >= 4) ? up[x - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4:
          pred = paeth(a, b, c);
          break;
        default:
          throw std::runtime_error("PNG row has an unknown filter");
      }
      // The cast wraps modulo 256, so in=250 and pred=10 store 4.
      row[x] = static_cast<std::uint8_t>(in[x] + pred);
    }
  }
  return image;
}

}  // namespace gen
