#pragma once
// Islands: one small window per display, hung from its top edge, showing the lock's progress.

#include <atomic>
#include <cstdint>

#include "webshell/app.hpp"

namespace lumarel_lib::shell {

inline std::atomic<bool> HAS_NOTCH{false};
// When islands last appeared, in milliseconds since the Unix epoch.
inline std::atomic<std::uint64_t> ISLAND_SHOWN_AT{0};
inline std::atomic<bool> PREVIEWING{false};

enum IslandMode : std::uint8_t { kArming = 0, kLockedTall = 1, kJustUnlocked = 2 };

// Builds the missing islands and sizes, places and shows all of them for the mode.
void show_islands(const webshell::App& app, std::uint8_t mode);
void close_islands(const webshell::App& app);

std::uint64_t unix_ms();

}  // namespace lumarel_lib::shell
