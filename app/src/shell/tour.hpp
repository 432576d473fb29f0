#pragma once
// The first-run tour: the window "welcome" and the flag file "welcomed-v1" written when it closes.

#include <filesystem>
#include <optional>

#include "webshell/app.hpp"

namespace lumarel_lib::shell {

// Opens the tour, or brings the open one to the front.
webshell::Result<void> show_welcome(const webshell::App& app);
// Records that the tour was seen; failures are silent (the tour then shows again next start).
void mark_welcomed(const webshell::App& app);
// The tour page's own close button: the same close request as the window's.
void finish_welcome(const webshell::App& app);

}  // namespace lumarel_lib::shell

namespace lumarel_lib {

// The tour flag: "welcomed-v1" in the application data directory.
std::optional<std::filesystem::path> welcome_flag(const webshell::App& app);
bool welcomed(const webshell::App& app);

}  // namespace lumarel_lib
