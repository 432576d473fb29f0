#include "platform/hid.hpp"

#include "platform/backends.hpp"
#include "platform/slot.hpp"

namespace platform::hid {

namespace {

Slot<Hid>& slot() {
  static auto& s = leaked_slot<Hid>([] { return make_linux_hid(); });
  return s;
}

}  // namespace

std::shared_ptr<Hid> make_linux_hid() { return backends::hid(); }

std::shared_ptr<Hid> current() { return slot().get(); }

// Null puts the native layer back, made again at its next use.
std::shared_ptr<Hid> install(std::shared_ptr<Hid> hid) { return slot().exchange(std::move(hid)); }

}  // namespace platform::hid
