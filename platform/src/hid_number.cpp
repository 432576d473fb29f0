/*
 * Converts a number held as an integer or a double to int64 only when the conversion is exact.
 */
#include <cmath>

#include "platform/hid.hpp"

namespace platform::hid {

std::optional<std::int64_t> Number::exact_int64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  double d = std::get<double>(v_);
  // 2^63 itself is not representable; -2^63 is.
  constexpr double kLimit = 9223372036854775808.0;
  // Example: 3.0 gives 3, 2.5 and NaN give nothing, and 2^63 as a double is refused while -2^63
  // passes.
  if (!std::isfinite(d) || d != std::trunc(d) || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace platform::hid
