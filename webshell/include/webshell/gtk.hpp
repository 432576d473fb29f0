#pragma once
// The real backend: GTK 3 windows with WebKitGTK webviews, a StatusNotifierItem tray icon with a
// dbusmenu menu on the session bus, and GApplication's single-instance activation.

#include <memory>

#include "webshell/backend.hpp"

namespace webshell::gtk {

std::shared_ptr<Backend> make_backend();

}  // namespace webshell::gtk
