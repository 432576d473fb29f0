#pragma once
// Pieces of the GTK backend shared between its files.

#include <gtk/gtk.h>

#include <memory>

#include "webshell/backend.hpp"

namespace webshell::gtk {

// The StatusNotifierItem tray icon (tray.cpp).
Result<std::unique_ptr<NativeTray>> make_tray(const TrayConfig& config, std::shared_ptr<TraySink> sink);

// Owns a GObject reference.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* v) : p(v) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  GRef& operator=(GRef&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~GRef() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace webshell::gtk
