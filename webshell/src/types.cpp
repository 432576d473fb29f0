/*
 * Converts positions and sizes between logical and physical units by a scale factor, names themes
 * and window event kinds as text, and decodes PNG bytes into packed RGBA pixels. Each
 * `to_physical` and `to_logical` overload takes a variant holding either form. A value already in
 * the wanted form comes back unchanged; the other form is multiplied or divided by the scale. A
 * scale that is not positive counts as 1. `from_png` checks the PNG signature itself, feeds the
 * bytes to a gdk-pixbuf PNG loader and copies the decoded pixbuf row by row into four bytes per
 * pixel.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>

#include "webshell/types.hpp"

namespace webshell {

namespace {
std::int32_t round_i(double v) { return static_cast<std::int32_t>(std::lround(v)); }
// Negative results clamp to 0, so a size never wraps round as unsigned; halves round away from
// zero (2.5 gives 3).
std::uint32_t round_u(double v) { return v <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(v)); }
// Zero, negative and NaN scales all fail the comparison and become 1.0, so a missing scale neither
// zeroes sizes nor divides by zero.
double safe(double scale) { return scale > 0 ? scale : 1.0; }
}  // namespace

PhysicalPosition to_physical(const Position& p, double scale) {
  if (auto* ph = std::get_if<PhysicalPosition>(&p)) return *ph;
  auto& l = std::get<LogicalPosition>(p);
  // Logical (10.4, 20) at scale 2 becomes 20.8 and 40, rounded to (21, 40).
  return {round_i(l.x * safe(scale)), round_i(l.y * safe(scale))};
}
PhysicalSize to_physical(const Size& s, double scale) {
  if (auto* ph = std::get_if<PhysicalSize>(&s)) return *ph;
  auto& l = std::get<LogicalSize>(s);
  return {round_u(l.width * safe(scale)), round_u(l.height * safe(scale))};
}
LogicalPosition to_logical(const Position& p, double scale) {
  if (auto* l = std::get_if<LogicalPosition>(&p)) return *l;
  auto& ph = std::get<PhysicalPosition>(p);
  // Division keeps fractions: physical (21, 40) at scale 2 gives (10.5, 20), not the (10.4, 20) it
  // may have come from.
  return {ph.x / safe(scale), ph.y / safe(scale)};
}
LogicalSize to_logical(const Size& s, double scale) {
  if (auto* l = std::get_if<LogicalSize>(&s)) return *l;
  auto& ph = std::get<PhysicalSize>(s);
  return {ph.width / safe(scale), ph.height / safe(scale)};
}

const char* to_text(Theme t) { return t == Theme::Dark ? "dark" : "light"; }

const char* to_text(WindowEvent::Kind k) {
  switch (k) {
    case WindowEvent::Kind::Focused:
      return "focused";
    case WindowEvent::Kind::CloseRequested:
      return "close-requested";
    case WindowEvent::Kind::Destroyed:
      return "destroyed";
  }
  // Reached only for a value outside the three named kinds.
  return "?";
}

Result<Image> Image::from_png(const std::vector<std::uint8_t>& png) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Text shorter than the eight signature bytes, or not starting with them, is refused before any
  // loader is made.
  if (png.size() < 8 || !std::equal(signature, signature + 8, png.begin()))
    return platform::unexpected(std::string("the image is not a PNG"));
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string m = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
    return platform::unexpected("could not decode the PNG image: " + m);
  }
  // `&&` calls close only after a successful write; a failed write leaves the loader open for the
  // error path.
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  // The pixbuf belongs to the loader and takes no reference of its own; it stays readable only
  // until the loader is released at the end.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string m = error ? error->message : "no image";
    if (error) g_error_free(error);
    // A loader whose write failed is closed here, without an error, before its last reference is
    // dropped.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return platform::unexpected("could not decode the PNG image: " + m);
  }
  Image img;
  img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows may be padded, so each row starts at `y * stride`, not at `y * width * channels`.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  // Output is always four bytes per pixel, whatever the channel count, so its size is known up
  // front.
  img.rgba.reserve(std::size_t(img.width) * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const guchar* row = px + std::size_t(y) * stride;
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const guchar* p = row + std::size_t(x) * channels;
      // Pixels without alpha get 255, fully opaque; the first three channels are copied as red,
      // green and blue.
      img.rgba.insert(img.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guchar(255)});
    }
  }
  // The loader, and with it the pixbuf, is released only after every pixel has been copied.
  g_object_unref(loader);
  return img;
}

}  // namespace webshell
