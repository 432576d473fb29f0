#pragma once
// Islands: one small window per display, hung from its top edge, showing the lock's progress, and
// the short preview the panel asks for while the user tunes them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/island_prefs.hpp"
#include "webshell/app.hpp"

namespace lumarel_lib::shell {

// What the islands and the panel share about the screen; one per application.
struct IslandsSeen {
  // The main display has a camera housing (read at start-up).
  std::atomic<bool> has_notch{false};
  // When islands last appeared, in milliseconds since the Unix epoch.
  std::atomic<std::uint64_t> shown_at{0};
};
std::shared_ptr<IslandsSeen> islands_seen(const webshell::App& app);

enum IslandMode : std::uint8_t { kArming = 0, kLockedTall = 1, kJustUnlocked = 2 };

struct IslandSize {
  double width = 0, height = 0;
  bool operator==(const IslandSize&) const = default;
};
// The size rule, in logical pixels, for the island of display `index`: compact (arming, just
// unlocked) or tall (locked, preview). Only display 0 of a notched main screen, outside the
// Windows layer, needs room for the camera housing.
IslandSize island_size(const IslandPrefs& prefs, std::size_t index, bool tall, bool has_notch);

// The start-up script of island `index`: platform, notch and the preferences at build time.
std::string island_script(std::size_t index, const IslandPrefs& prefs, bool has_notch);

// Builds the missing islands and sizes, places and shows all of them for the mode.
void show_islands(const webshell::App& app, std::uint8_t mode);
// Centres the island on display `index`, at the display's top (the work area's top for the
// Windows layer), with the given logical size.
void place_island(const webshell::Window& window, std::size_t index, const webshell::App& app, double width,
                  double height);
// Posts the island's window level for the current layer to the main thread.
void raise_above_menu_bar(const webshell::App& app, const webshell::Window& window);
void close_islands(const webshell::App& app);
// Shows tall islands with a sample for 4 s after the last request, while no lock runs. The
// preview's steps run on the main thread (posted from elsewhere).
void preview_island(const webshell::App& app);
// Whether a preview runs; cleared by its end and by close_islands.
bool island_previewing(const webshell::App& app);

std::uint64_t unix_ms();

}  // namespace lumarel_lib::shell
