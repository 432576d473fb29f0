#pragma once
// The permission and keyboard reports the pages show, read from the keyboard lock library, and
// the "system-changed" event that carries them when they change.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keylock/lib.hpp"
#include "webshell/app.hpp"

namespace lumarel_lib {

struct PermissionsDto {
  std::string platform = "linux";
  std::string accessibility;
  std::string input_monitoring;
  std::string input_devices;
  std::string helper;
  std::optional<std::string> secure_input_holder;
  bool all_granted = false;
};

struct KeyboardDto {
  std::string id;
  std::string name;
  std::string kind;
};

struct SystemDto {
  PermissionsDto permissions;
  std::vector<KeyboardDto> keyboards;
};

webshell::Json to_json(const PermissionsDto& p);
webshell::Json to_json(const KeyboardDto& k);
webshell::Json to_json(const std::vector<KeyboardDto>& list);
webshell::Json to_json(const SystemDto& s);

// What the system watch shares with the rest of the application; one per application.
struct SystemWatch {
  // The next read must be thorough; only the watcher swaps it back to false.
  std::atomic<bool> force_thorough{false};
  std::mutex mutex;
  // Compact JSON of the last report sent, under mutex.
  std::string last_report;
  // Whether a report was published at all, what waits for the first one, and whether a read for
  // it is under way; under mutex.
  bool reported = false;
  std::vector<std::function<void()>> waiting;
  bool reading = false;
};
std::shared_ptr<SystemWatch> system_watch(const webshell::App& app);

SystemDto from_snapshot(keylock::Snapshot snapshot);
SystemDto read_system(bool thorough);
// Emits "system-changed" only when the report differs from the last one sent.
void publish_system(const webshell::App& app, const SystemDto& sys);
// Whether a report has been published. Before the first one (just after start-up) false, and
// then runs on the main thread once it has been; a read for it starts at once unless one is on
// its way, so nothing waits for the watcher's schedule.
bool report_published(const webshell::App& app, std::function<void()> then);

}  // namespace lumarel_lib

namespace lumarel_lib {

// Starts the thread "system-watcher": while no session runs it re-reads the system about every
// 2 s (thoroughly about every 6 s, or when its force_thorough asks), keeps detection in step and
// publishes changes. It runs until the application ends (its owner is background(app)).
void spawn_system_watcher(const webshell::App& app);

}  // namespace lumarel_lib
