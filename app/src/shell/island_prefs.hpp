#pragma once
// Island preferences: width, corner radius, size factor and layer of the status islands, tuned
// from the panel, handed to every island page and kept in "island.json".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "webshell/app.hpp"

namespace lumarel_lib::shell {

// Which windows the islands float above.
enum class Layer : std::uint8_t {
  Everything,  // the menu bar included; hung from the very top of the display
  Windows,     // ordinary windows only; hung from the top of the work area
};
std::string_view to_text(Layer layer);

// Every field optional. Numbers are kept as given and clamped only where they are used.
struct IslandPrefs {
  std::optional<double> width;
  std::optional<double> radius;
  std::optional<double> scale;
  std::optional<Layer> layer;
  bool operator==(const IslandPrefs&) const = default;
};

// The compact JSON form: all four keys, always in the order width, radius, scale, layer; numbers
// in their shortest round-trip form; absent or non-finite values as null.
std::string to_json_text(const IslandPrefs& prefs);
// The same form as a JSON value, keys in the same order.
webshell::Json to_json(const IslandPrefs& prefs);

// The strict reader. Accepts an object (missing or null keys are absent, other keys ignored) or
// an array of exactly four elements in field order; the layer also as {"windows":null}. A key
// given twice, a value of the wrong type or an unknown layer text fails the whole value. Only
// JSON white space may surround the value. Takes any bytes.
platform::Expected<IslandPrefs, std::string> read_island_prefs(std::string_view text);
// For a value already parsed (a command argument): the same rules.
platform::Expected<IslandPrefs, std::string> read_island_prefs_json(const webshell::Json& value);

// A copy of the application's current preferences.
IslandPrefs island_prefs(const webshell::App& app);
// Stores the preferences, schedules their save 400 ms later (a newer change restarts the wait),
// re-sizes, re-places and re-raises the open islands, and emits "island-prefs".
void set_island_prefs(const webshell::App& app, IslandPrefs prefs);
// Start-up: the saved preferences, or all absent when the file is missing or unreadable.
void load_island_prefs(const webshell::App& app);
// "island.json" in the application data directory; none when that directory is unknown.
std::optional<std::filesystem::path> island_prefs_path(const webshell::App& app);
// Writes a save that is still waiting for its delay (the application is quitting).
void flush_island_prefs(const webshell::App& app);

}  // namespace lumarel_lib::shell
