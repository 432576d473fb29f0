#include "updates.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "background.hpp"
#include "later.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/worker.hpp"
#include "session.hpp"
#include "state.hpp"
#include "webshell/relaunch.hpp"

namespace lumarel_lib::updates {

namespace fs = std::filesystem;
using Failure = platform::Unexpected<std::string>;

bool launched_at_login(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == kAutostartArg) return true;
  return false;
}

bool launched_at_login() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (all.compare(start, end - start, kAutostartArg) == 0) return true;
    start = end + 1;
  }
  return false;
}

namespace {

bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// One argument of an Exec line: quoted (with `"`, `` ` ``, `$` and `\` escaped) unless it is
// plain; `%` doubled; then every backslash escaped again for the key's string value.
std::string exec_argument(const std::string& arg, bool always_quote) {
  bool plain = !arg.empty() && !always_quote;
  for (char c : arg) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_./=+,:@").find(c) != std::string_view::npos ||
                    static_cast<unsigned char>(c) >= 0x80;
    if (!ok) plain = false;
  }
  std::string quoted;
  if (!plain) quoted += '"';
  for (char c : arg) {
    if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  if (!plain) quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string string_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

}  // namespace

LaunchAtLogin::LaunchAtLogin(std::string identifier, std::string name, fs::path executable,
                             std::vector<std::string> args)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

Result<fs::path> LaunchAtLogin::entry_path() const {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    base = fs::path(home) / ".config";
  } else {
    return Failure("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return base / "autostart" / (identifier_ + ".desktop");
}

Result<std::string> LaunchAtLogin::entry_text(const fs::path& executable) const {
  const std::string exe = executable.string();
  if (!executable.is_absolute() || has_control(exe) || !platform::text::is_utf8(exe))
    return Failure("the application's path cannot be written in an autostart entry: " + exe);
  std::string exec = exec_argument(exe, true);
  for (const auto& arg : args_) exec += " " + exec_argument(arg, false);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         string_value(name_) +
         "\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<void> LaunchAtLogin::enable() const {
  auto path = entry_path();
  if (!path) return Failure(path.error());
  fs::path exe = executable_;
  // The path the program was started from: once an update is installed, /proc/self/exe names
  // the replaced file, "(deleted)".
  if (exe.empty()) exe = webshell::launched_program();
  if (exe.empty()) return Failure("cannot find the application's executable");
  auto text = entry_text(exe);
  if (!text) return Failure(text.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return Failure("cannot make the autostart folder " + path->parent_path().string() + ": " + ec.message());
  // Written as the data folder's files are: never through a link, and never half-written.
  if (auto written = platform::files::replace_file(*path, *text); !written) return Failure(written.error());
  return {};
}

Result<void> LaunchAtLogin::disable() const {
  auto path = entry_path();
  if (!path) return Failure(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return Failure("cannot remove the autostart entry " + path->string() + ": " + ec.message());
  return {};
}

Result<bool> LaunchAtLogin::is_enabled() const {
  auto path = entry_path();
  if (!path) return Failure(path.error());
  std::error_code ec;
  const auto st = fs::symlink_status(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Failure("cannot read the autostart entry " + path->string() + ": " + ec.message());
  if (ec || !fs::exists(st)) return false;
  return fs::is_regular_file(st);
}

namespace {

class LaunchAtLoginPlugin : public webshell::Plugin {
 public:
  std::string name() const override { return "autostart"; }
  Result<void> setup(const webshell::App& app) override {
    const auto& context = app.context();
    app.manage(std::make_shared<LaunchAtLogin>(context.identifier(), context.name()));
    return {};
  }
};

}  // namespace

std::shared_ptr<webshell::Plugin> launch_at_login_plugin() { return std::make_shared<LaunchAtLoginPlugin>(); }

bool get_autostart(const webshell::App& app) {
  auto enabled = app.state<LaunchAtLogin>()->is_enabled();
  return enabled && *enabled;
}

Result<bool> set_autostart(const webshell::App& app, bool enabled) {
  const auto facility = app.state<LaunchAtLogin>();
  auto done = enabled ? facility->enable() : facility->disable();
  if (!done) return Failure(done.error());
  auto now = facility->is_enabled();
  return now ? *now : enabled;
}

// ---- Update checks and installation.

using namespace std::chrono_literals;

namespace {

constexpr auto kFirstCheck = 20s;

constexpr auto kCheckEvery = std::chrono::seconds(21600);

Result<std::shared_ptr<Updater>> obtain_updater(const webshell::App& app) {
  auto config = app.try_state<UpdaterConfig>();
  if (!config) return Failure("the updater is not set up in this build");
  if (config->endpoints.empty()) return Failure("the updater has no manifest endpoint");
  // The application's end cuts a transfer short.
  return std::make_shared<Updater>(*config, background(app)->stop_token());
}

}  // namespace

webshell::Json to_json(const UpdateInfo& info) {
  return {{"version", info.version},
          {"currentVersion", info.current_version},
          {"notes", info.notes ? webshell::Json(*info.notes) : webshell::Json(nullptr)}};
}

std::shared_ptr<UpdaterConfig> updater_config(std::vector<std::string> endpoints, std::string pubkey,
                                              std::string current_version) {
  auto config = std::make_shared<UpdaterConfig>();
  config->endpoints = std::move(endpoints);
  config->pubkey = std::move(pubkey);
  config->current_version = std::move(current_version);
  std::error_code ec;
  config->target = fs::read_symlink("/proc/self/exe", ec);
  return config;
}

std::shared_ptr<Pending> pending(const webshell::App& app) { return owned<Pending>(app); }

bool idle(const webshell::App& app) { return app.state<AppState>()->is_idle(); }

CheckResult check(const webshell::App& app) {
  auto updater = obtain_updater(app);
  if (!updater) return Failure(updater.error());
  auto found = (*updater)->check();
  std::optional<Update> update;
  if (found) {
    update = std::move(*found);
  } else if (found.error().no_manifest) {
    std::fprintf(stderr, "update check: no published release in the update feed yet\n");
  } else if (found.error().unreachable) {
    // Not "up to date": nothing is known. The details go to standard error, the page gets a
    // sentence (it shows it after "Couldn't check for updates. ").
    std::fprintf(stderr, "update check: %s\n", found.error().text.c_str());
    return Failure(std::string(kUnreachable));
  } else {
    return Failure(found.error().text);
  }
  std::optional<UpdateInfo> info;
  if (update) info = UpdateInfo{update->version, update->current_version, update->notes};
  {
    const auto slot = pending(app);
    std::lock_guard<std::mutex> guard(slot->mutex);
    slot->update = std::move(update);
  }
  if (info) (void)app.emit("update-available", to_json(*info));
  return info;
}

Result<void> install_update(const webshell::App& app) {
  if (!idle(app)) return Failure("Unlock the keyboard before updating");
  std::optional<Update> update;
  {
    const auto slot = pending(app);
    std::lock_guard<std::mutex> guard(slot->mutex);
    update.swap(slot->update);
  }
  if (!update) return Failure("No update is ready to install");
  auto updater = obtain_updater(app);
  if (!updater) return Failure("Couldn't install the update: " + updater.error());
  auto bytes = (*updater)->download(*update, [](std::size_t, std::optional<std::size_t>) {});
  if (!bytes) return Failure("Couldn't install the update: " + bytes.error());
  // The download verified, comment included: what is installed must be what the manifest offered.
  if (auto named = signed_for_version(update->signature, update->version); !named)
    return Failure("Couldn't install the update: " + named.error());
  if (auto installed = (*updater)->install(*update, *bytes); !installed)
    return Failure("Couldn't install the update: " + installed.error());
  // Never while a session runs: the restart then waits for the session's end.
  restart_for_update(app);
  return {};
}

void run_update_task(const webshell::App& app, std::function<void()> body) {
  (void)background(app)->start("update-task", std::move(body));
}

void join_check(const webshell::App& app, std::function<void(const CheckResult&)> answer) {
  const auto slot = pending(app);
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    slot->waiting.push_back(std::move(answer));
    if (slot->checking) return;
    slot->checking = true;
  }
  const auto take_waiting = [slot] {
    std::vector<std::function<void(const CheckResult&)>> taken;
    std::lock_guard<std::mutex> guard(slot->mutex);
    taken.swap(slot->waiting);
    slot->checking = false;
    return taken;
  };
  const bool started = background(app)->start("update-task", [app, take_waiting] {
    const auto result = check(app);
    for (const auto& waiting : take_waiting()) waiting(result);
  });
  if (!started) take_waiting();  // dropped here, outside the mutex
}

void run_checker(const webshell::App& app, const std::function<bool()>& stop) {
  const auto clock = platform::clock();
  const auto owner = background(app);
  auto next = clock->now() + kFirstCheck;
  while (owner->sleep_until(next)) {
    if (stop && stop()) return;
    if (idle(app)) {
      // Run here, not on a worker of the async runtime: a slow server must not hold a thread
      // that answers the pages. The quiet check tells no one when it cannot reach the server:
      // check() has said why on standard error already.
      auto checked = check(app);
      if (!checked && checked.error() != kUnreachable)
        std::fprintf(stderr, "update check failed: %s\n", checked.error().c_str());
    }
    next = clock->now() + kCheckEvery;
  }
}

void spawn_checker(const webshell::App& app) {
  (void)background(app)->start("update-checker", [app] { run_checker(app, {}); });
}

}  // namespace lumarel_lib::updates
