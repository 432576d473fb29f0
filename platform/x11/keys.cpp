/*
 * Places keys of an X keyboard as virtual key codes using one constant table, where each row ties
 * an XKB key name and an evdev-numbered X keycode to a code. Both lookups scan that table from the
 * top and return the first match. A keycode can be turned into a name by evdev_key_name and then
 * into a code by key_code_for_name, so both paths meet at the same row.
 */
#include "keys.hpp"

#include <array>

namespace platform::x11 {

namespace {

// One row per physical key. A row is found either by name or by keycode, so the name and the
// keycode of a row must describe the same key.
struct KeyPlace {
  std::string_view name;  // XKB key name
  unsigned evdev;         // X keycode under the evdev numbering
  std::int64_t code;      // virtual key code
};

// Every key of a full-size keyboard. Letters, digits and punctuation by row, then the rest.
constexpr std::array kPlaces = std::to_array<KeyPlace>({
    // Digit row.
    {"TLDE", 49, 50},
    {"AE01", 10, 18},
    {"AE02", 11, 19},
    {"AE03", 12, 20},
    {"AE04", 13, 21},
    {"AE05", 14, 23},
    {"AE06", 15, 22},
    {"AE07", 16, 26},
    {"AE08", 17, 28},
    {"AE09", 18, 25},
    {"AE10", 19, 29},
    {"AE11", 20, 27},
    {"AE12", 21, 24},
    {"BKSP", 22, 51},
    // Top letter row.
    {"TAB", 23, 48},
    {"AD01", 24, 12},
    {"AD02", 25, 13},
    {"AD03", 26, 14},
    {"AD04", 27, 15},
    {"AD05", 28, 17},
    {"AD06", 29, 16},
    {"AD07", 30, 32},
    {"AD08", 31, 34},
    {"AD09", 32, 31},
    {"AD10", 33, 35},
    {"AD11", 34, 33},
    {"AD12", 35, 30},
    {"BKSL", 51, 42},
    {"RTRN", 36, 36},
    // Home row.
    {"CAPS", 66, 57},
    {"AC01", 38, 0},
    {"AC02", 39, 1},
    {"AC03", 40, 2},
    {"AC04", 41, 3},
    {"AC05", 42, 5},
    {"AC06", 43, 4},
    {"AC07", 44, 38},
    {"AC08", 45, 40},
    {"AC09", 46, 37},
    {"AC10", 47, 41},
    {"AC11", 48, 39},
    // Bottom letter row; LSGT is the extra key of ISO keyboards.
    {"LFSH", 50, 56},
    {"LSGT", 94, 10},
    {"AB01", 52, 6},
    {"AB02", 53, 7},
    {"AB03", 54, 8},
    {"AB04", 55, 9},
    {"AB05", 56, 11},
    {"AB06", 57, 45},
    {"AB07", 58, 46},
    {"AB08", 59, 43},
    {"AB09", 60, 47},
    {"AB10", 61, 44},
    {"RTSH", 62, 60},
    // Space row.
    {"LCTL", 37, 59},
    {"LWIN", 133, 55},
    {"LALT", 64, 58},
    {"SPCE", 65, 49},
    {"RALT", 108, 61},
    {"RWIN", 134, 54},
    {"COMP", 135, 110},
    {"MENU", 135, 110},
    {"RCTL", 105, 62},
    // Escape and function keys.
    {"ESC", 9, 53},
    {"FK01", 67, 122},
    {"FK02", 68, 120},
    {"FK03", 69, 99},
    {"FK04", 70, 118},
    {"FK05", 71, 96},
    {"FK06", 72, 97},
    {"FK07", 73, 98},
    {"FK08", 74, 100},
    {"FK09", 75, 101},
    {"FK10", 76, 109},
    {"FK11", 95, 103},
    {"FK12", 96, 111},
    {"FK13", 191, 105},
    {"FK14", 192, 107},
    {"FK15", 193, 113},
    {"FK16", 194, 106},
    {"FK17", 195, 64},
    {"FK18", 196, 79},
    {"FK19", 197, 80},
    {"FK20", 198, 90},
    // Editing block and arrows.
    {"INS", 118, 114},
    {"HOME", 110, 115},
    {"PGUP", 112, 116},
    {"DELE", 119, 117},
    {"END", 115, 119},
    {"PGDN", 117, 121},
    {"LEFT", 113, 123},
    {"RGHT", 114, 124},
    {"DOWN", 116, 125},
    {"UP", 111, 126},
    // Keypad.
    {"NMLK", 77, 71},
    {"KPEQ", 125, 81},
    {"KPDV", 106, 75},
    {"KPMU", 63, 67},
    {"KPSU", 82, 78},
    {"KPAD", 86, 69},
    {"KPEN", 104, 76},
    {"KPDL", 91, 65},
    {"KP0", 90, 82},
    {"KP1", 87, 83},
    {"KP2", 88, 84},
    {"KP3", 89, 85},
    {"KP4", 83, 86},
    {"KP5", 84, 87},
    {"KP6", 85, 88},
    {"KP7", 79, 89},
    {"KP8", 80, 91},
    {"KP9", 81, 92},
    // Volume keys.
    {"MUTE", 121, 74},
    {"VOL-", 122, 73},
    {"VOL+", 123, 72},
});

}  // namespace

std::optional<std::int64_t> key_code_for_name(std::string_view xkb_name) {
  // A plain linear scan in table order with no index, fine for a table this small.
  for (const auto& place : kPlaces) {
    // No two rows share a name, so the first match is the only one.
    if (place.name == xkb_name) return place.code;
  }
  // Any name the table lacks, the empty name included, gives nothing here, and the caller decides
  // what code such a key gets.
  return std::nullopt;
}

std::string_view evdev_key_name(unsigned x_keycode) {
  for (const auto& place : kPlaces) {
    // Keycode 135 sits in two rows, COMP and MENU, so it always yields "COMP". Both rows carry
    // code 110, so the code comes out the same. For example, keycode 38 yields "AC01", which
    // key_code_for_name maps to 0.
    if (place.evdev == x_keycode) return place.name;
  }
  // The empty view matches no row's name, so handing it on to key_code_for_name gives nothing.
  return {};
}

}  // namespace platform::x11
