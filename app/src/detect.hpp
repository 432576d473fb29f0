#pragma once
// Automatic cleaning detection: the saved switch, the watch kept in step with it and with the
// helper's readiness, and the status the pages show.

#include <filesystem>
#include <functional>
#include <optional>

#include "webshell/app.hpp"

namespace lumarel_lib {

struct DetectInfo {
  bool enabled = false;
  bool supported = true;
  bool running = false;
  bool needs_permission = false;
  bool operator==(const DetectInfo&) const = default;
};
webshell::Json to_json(const DetectInfo& info);

// "detect-cleaning" in the application data directory.
std::optional<std::filesystem::path> detect_flag(const webshell::App& app);
bool load_detect(const webshell::App& app);
void save_detect(const webshell::App& app, bool on);

// Starts, keeps or drops the watch; force replaces a watch that is not the helper's.
void sync_detector(const webshell::App& app, bool force);
// The exit event's: stops the watch and joins its thread; none starts after it.
void stop_watch_at_exit(const webshell::App& app);
DetectInfo detect_info(const webshell::App& app);
// Called after set_auto_detect saved the switch and before the switch takes effect; tests use
// it to make the save slow.
void set_detect_save_hook(const webshell::App& app, std::function<void(bool on)> hook);
// The body of set_auto_detect (runs on a worker of the async runtime).
DetectInfo set_auto_detect(const webshell::App& app, bool enabled);

}  // namespace lumarel_lib
