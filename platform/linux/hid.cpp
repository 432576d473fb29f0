#include "platform/hid.hpp"

#include <cmath>

#include "platform/evdev/hid.hpp"
#include "platform/evdev/kernel.hpp"
#include "platform/slot.hpp"

namespace platform::hid {

std::optional<std::int64_t> Number::exact_int64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  double d = std::get<double>(v_);
  // 2^63 itself is not representable; -2^63 is.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(d) || d != std::trunc(d) || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

namespace {

Slot<Hid>& slot() {
  static auto& s = leaked_slot<Hid>([] { return make_linux_hid(); });
  return s;
}

}  // namespace

// On Linux the keyboards are the kernel's event devices.
std::shared_ptr<Hid> make_linux_hid() { return evdev::make_hid(evdev::system_kernel()); }

std::shared_ptr<Hid> current() { return slot().get(); }

// Null puts the Linux layer back, made again at its next use.
std::shared_ptr<Hid> install(std::shared_ptr<Hid> hid) { return slot().exchange(std::move(hid)); }

}  // namespace platform::hid
