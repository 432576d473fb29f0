#pragma once
// The real backend: GTK 3 windows with WebKitGTK webviews, a StatusNotifierItem tray icon with a
// dbusmenu menu on the session bus, and GApplication's single-instance activation.

#include <cstdint>
#include <memory>

#include "webshell/backend.hpp"

namespace webshell::gtk {

std::shared_ptr<Backend> make_backend();

// How many windows of this process have mapped without a picture of their page, its process too
// busy to draw one in time: such a window shows its page's surface until WebKit draws the page.
std::uint64_t windows_shown_without_picture();

}  // namespace webshell::gtk
