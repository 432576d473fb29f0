#pragma once
// The HID layer over evdev: every event device under /dev/input is a HID device, keyboards are
// the ones with the letter keys, a seizing open is an exclusive grab (EVIOCGRAB), and key events
// become input values on the keyboard usage page, read on the run loop the device is scheduled on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/evdev/kernel.hpp"
#include "platform/hid.hpp"

namespace platform::evdev {

inline constexpr std::string_view kInputDir = "/dev/input";

// The layer over kernel, finding its devices in dir.
std::shared_ptr<hid::Hid> make_hid(std::shared_ptr<Kernel> kernel, std::string dir = std::string(kInputDir));

// The keyboard-page usage of a Linux key code, for the keys that have one.
std::optional<std::uint32_t> keyboard_usage(std::uint16_t code);

// The location id of a device: see the derivation in hid.cpp.
std::uint32_t location_id(std::uint16_t bus, std::string_view phys, std::string_view uniq,
                          std::string_view node);

// Open results of this layer that the seam has no name for.
constexpr hid::Return kNoDevice = 0xE00002C0;
constexpr hid::Return kNotOpen = 0xE00002CD;

}  // namespace platform::evdev
