#include "detect.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "session.hpp"
#include "state.hpp"

namespace lumarel_lib {

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Code points of well-formed UTF-8; nothing for any other bytes.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cont & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += len;
  }
  return out;
}

std::u32string_view trimmed(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

// Saving the switch and setting it happen under this lock, so that the file and the running
// switch end in the same state, that of the later call.
std::mutex& switch_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::function<void(bool)>& save_hook() {
  static auto* hook = new std::function<void(bool)>;
  return *hook;
}

// Runs on the watch's own thread: the lock starts elsewhere, so the watch is never held up.
keylock::CleaningCallback detection_callback(const webshell::App& app) {
  return [app] { spawn_detached([app] { auto_lock(app); }); };
}

}  // namespace

webshell::Json to_json(const DetectInfo& i) {
  return {{"enabled", i.enabled}, {"supported", i.supported}, {"running", i.running},
          {"needsPermission", i.needs_permission}};
}

std::optional<std::filesystem::path> detect_flag(const webshell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "detect-cleaning";
}

bool load_detect(const webshell::App& app) {
  auto path = detect_flag(app);
  if (!path) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto decoded = decode_utf8(text);
  return decoded && trimmed(*decoded) == U"on";
}

void save_detect(const webshell::App& app, bool on) {
  auto path = detect_flag(app);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << (on ? "on" : "off");
}

void sync_detector(const webshell::App& app, bool force) {
  const auto state = app.state<AppState>();
  {
    std::optional<keylock::Monitor> dropped;
    auto guard = state->lock();
    auto& in = state->inner();
    if (!in.auto_detect) {
      dropped = std::move(in.monitor);
      in.monitor.reset();
      in.detect_error.reset();
      guard.unlock();
      return;  // dropped after the mutex
    }
    if (in.monitor && in.monitor->alive() && (!force || in.monitor->is_helper_form())) return;
  }
  auto started = keylock::monitor(detection_callback(app));
  std::optional<keylock::Monitor> dropped;
  std::optional<keylock::Monitor> unused;
  auto guard = state->lock();
  auto& in = state->inner();
  if (!in.auto_detect) {
    if (started) unused.emplace(std::move(*started));
  } else if (!started) {
    in.detect_error = started.error().display();
    if (in.monitor && !in.monitor->alive()) {
      dropped = std::move(in.monitor);
      in.monitor.reset();
    }
  } else {
    in.detect_error.reset();
    dropped = std::move(in.monitor);
    in.monitor.emplace(std::move(*started));
  }
  guard.unlock();
}

DetectInfo detect_info(const webshell::App& app) {
  const auto state = app.state<AppState>();
  auto guard = state->lock();
  const auto& in = state->inner();
  DetectInfo info;
  info.enabled = in.auto_detect;
  info.running = in.monitor && in.monitor->alive();
  info.needs_permission = info.enabled && !info.running && in.detect_error.has_value();
  return info;
}

void set_detect_save_hook(std::function<void(bool)> hook) { save_hook() = std::move(hook); }

DetectInfo set_auto_detect(const webshell::App& app, bool enabled) {
  {
    std::lock_guard<std::mutex> in_order(switch_mutex());
    save_detect(app, enabled);
    if (save_hook()) save_hook()(enabled);
    const auto state = app.state<AppState>();
    auto guard = state->lock();
    state->inner().auto_detect = enabled;
  }
  sync_detector(app, false);
  auto info = detect_info(app);
  if (enabled && !info.running) {
    (void)keylock::request_listen_access();
    sync_detector(app, false);
    info = detect_info(app);
  }
  (void)app.emit("auto-detect", to_json(info));
  return info;
}

}  // namespace lumarel_lib
