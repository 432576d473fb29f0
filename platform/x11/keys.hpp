#pragma once
// Where each key of an X keyboard sits, as the virtual key code the taps report: the key's
// position on a US keyboard, whatever layout is active. X names positions with XKB key names
// ("AC01" is the key right of Caps Lock); servers without key names number keys as evdev does.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::x11 {

// The virtual key code of the key an XKB key name stands for; nothing for a name we do not place.
std::optional<std::int64_t> key_code_for_name(std::string_view xkb_name);
// The XKB key name of an X keycode under the evdev numbering; empty when it has none we place.
std::string_view evdev_key_name(unsigned x_keycode);

// The code of a key with no place of its own: distinct per X keycode, and without a label.
constexpr std::int64_t unplaced_key_code(unsigned x_keycode) {
  return 0x1000 + static_cast<std::int64_t>(x_keycode);
}

}  // namespace platform::x11
