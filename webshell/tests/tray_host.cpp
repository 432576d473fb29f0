// A small application on the real backend with the tray icon and menu the application uses; a
// D-Bus client (test_tray.py) reads and clicks it. Prints what reaches the application.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <vector>

#include "webshell/gtk.hpp"

using namespace webshell;

namespace {

// A 2x1 PNG: one opaque clay-red pixel, one half-transparent cream pixel.
std::vector<std::uint8_t> icon_png() {
  // Builds a 2x1 RGB image with an alpha channel at 8 bits a sample, so its single row holds 8
  // bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
  guchar* px = gdk_pixbuf_get_pixels(pixbuf);
  // Four bytes a pixel in R, G, B, A order, so these 8 bytes fill the one row exactly.
  const guchar pixels[8] = {0xB4, 0x53, 0x2A, 0xFF, 0xFF, 0xF6, 0xEE, 0x80};
  std::copy(pixels, pixels + 8, px);
  gchar* buffer = nullptr;
  gsize size = 0;
  // The PNG bytes come back in a GLib-allocated buffer; they are copied into the vector and the
  // buffer is released with g_free.
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// Flushes after each line so the D-Bus client reading this process's output sees each event at
// once, not when a pipe's buffer fills.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Any button that is neither Left nor Right is printed as "middle".
const char* button_text(MouseButton b) {
  return b == MouseButton::Left ? "left" : b == MouseButton::Right ? "right" : "middle";
}

}  // namespace

int main() {
  StaticContext::Options o;
  o.identifier = "app.lumarel.traytest";
  auto app = Builder(gtk::make_backend())
                 .setup([](const App& app) -> Result<void> {
                   app.set_activation_policy(ActivationPolicy::Accessory);
                   auto icon = Image::from_png(icon_png());
                   if (!icon) return unexpected(icon.error());
                   Menu menu{{MenuItem::item("lock-60", "Lock for 1 minute"),
                              MenuItem::item("lock-forever", "Lock until I unlock"),
                              MenuItem::separator_item(), MenuItem::item("open", "Open Lumarel\u2026"),
                              MenuItem::item("quit", "Quit Lumarel"), MenuItem::item("restart", "Restart")}};
                   auto tray = TrayIconBuilder("main")
                                   .icon(*icon)
                                   .icon_as_template(true)
                                   .tooltip("Lumarel: keyboard unlocked")
                                   .menu(menu)
                                   .show_menu_on_left_click(false)
                                   .on_menu_event([](const App& app, const MenuEvent& e) {
                                     // The menu line is printed before any action, so even "quit"
                                     // and "restart" report what reached the application.
                                     say("menu " + e.id);
                                     if (e.id == "lock-60") {
                                       (void)app.tray_by_id("main")->set_tooltip("Lumarel: keyboard locked");
                                       // Printed only after set_tooltip returns, so the client can
                                       // read the new tooltip once it sees this line.
                                       say("tooltip changed");
                                     }
                                     if (e.id == "quit") app.exit(0);
                                     if (e.id == "restart") app.restart();
                                   })
                                   .on_tray_icon_event([](const TrayIcon& t, const TrayIconEvent& e) {
                                     // std::get throws if the event carries any other kind of
                                     // position.
                                     auto p = std::get<PhysicalPosition>(e.position);
                                     // A left release at 10,20 prints "icon main left up 10,20".
                                     say("icon " + t.id() + " " + button_text(e.button) +
                                         (e.state == ButtonState::Up ? " up " : " down ") +
                                         std::to_string(p.x) + "," + std::to_string(p.y));
                                   })
                                   .build(app);
                   if (!tray) return unexpected(tray.error());
                   // Printed only once the tray is built, so the client can wait for this line
                   // before reading or clicking.
                   say("ready template=" + std::string(tray->state().icon_as_template ? "yes" : "no"));
                   return {};
                 })
                 .build(std::make_shared<StaticContext>(o));
  // A failed build prints its error and exits with 1 without running.
  if (!app) {
    std::fprintf(stderr, "error while building: %s\n", app.error().c_str());
    return 1;
  }
  // run's result becomes the exit code, for example the 0 passed by the "quit" item.
  return app->run([](const App&, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Reopen) say("reopen");
  });
}
