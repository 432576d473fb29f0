#include "keylock/hid_keyboards.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <unordered_set>
#include <utility>

#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace keylock::mac_hid {

namespace hid = platform::hid;

namespace {

// A failed open in the HID layer's own words where it has them, else in the system's design's.
Error open_failure(hid::Return code, std::string_view name) {
  if (auto text = hid::current()->open_failure_text(code, name)) {
    if (code == hid::kNotPrivileged || code == hid::kNotPermitted) return Error::permission_denied(*text);
    return Error::failed(*text);
  }
  return open_error(code, name);
}

constexpr auto kStartWait = std::chrono::seconds(5);
constexpr const char* kNoInputLayer = "the input devices are unavailable";
constexpr auto kHeldKeysPoll = std::chrono::milliseconds(10);
constexpr const char* kCalledOff = "the keyboard helper is stopping";

constexpr std::uint32_t kUsageErrorRollOver = 1;
constexpr std::uint32_t kUsageU = 24;
constexpr std::uint32_t kLeftControl = 224;
constexpr std::uint32_t kLeftOption = 226;
constexpr std::uint32_t kRightControl = 228;
constexpr std::uint32_t kRightOption = 230;
constexpr std::uint32_t kLastLabelled = 231;
constexpr std::uint32_t kLastWatched = 223;

// Transports of keyboards built into the machine.
constexpr std::array<std::string_view, 4> kBuiltInTransports{"FIFO", "SPI", "I2C", "AID"};

// Lowercase hexadecimal, zero-padded to width; a negative value as its 64-bit two's complement.
std::string hex(std::int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*" PRIx64, width, static_cast<std::uint64_t>(v));
  return buf;
}

// The label of a key press on the keyboard page, for the usages that have one.
std::optional<std::string> key_label(std::uint32_t usage) {
  if (usage >= 4 && usage <= 29) return std::string(1, static_cast<char>(usage + 61));
  if (usage >= 30 && usage <= 38) return std::string(1, static_cast<char>(usage + 19));
  switch (usage) {
    case 39:
      return "0";
    case 40:
      return "\u23CE";
    case 41:
      return "Esc";
    case 42:
      return "\u232B";
    case 43:
      return "Tab";
    case 44:
      return "space";
    default:
      break;
  }
  if (usage >= 45 && usage <= kLastLabelled) return "\u00B7";
  return std::nullopt;
}

void call_edge(const SharedEdgeCallback& callback, detect::Edge edge, std::uint32_t key) noexcept {
  if (!callback || !*callback) return;
  try {
    (*callback)(edge, key);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keylock: watch callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "keylock: watch callback failed\n");
  }
}

Error spawn_error(const std::string& text) { return Error::failed(text); }

// The stop of the seizure's owner (the daemon stopping), which calls the seizure off before it
// touches the keyboards: it ends the wait for held keys at once, and it waits for a step that
// writes to a keyboard or grabs one, so nothing is written or grabbed once it has returned.
class CallOff {
 public:
  explicit CallOff(std::stop_token token) : token_(std::move(token)) {}

  bool called_off() const { return token_.stop_requested(); }
  // Sleeps for d on the process clock, or until called off.
  void pause(platform::Nanos d) {
    std::unique_lock lk(mutex_);
    platform::clock()->wait_for(lk, cv_, d, [this] { return called_off(); });
  }
  // Held across a step that must not begin once the seizure is called off.
  std::unique_lock<std::mutex> step() { return std::unique_lock(mutex_); }

 private:
  std::stop_token token_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Last, so it is gone before what it touches.
  std::stop_callback<std::function<void()>> wake_{token_, [this] {
                                                    std::lock_guard g(mutex_);
                                                    cv_.notify_all();
                                                  }};
};

// Waits until no key is down on any of the devices, for kHeldKeysWait in all however many there
// are; keys still down then are let up by hand. Ends early when the caller stopped waiting or the
// seizure was called off.
void wait_for_keys_up(const std::vector<std::shared_ptr<Device>>& devices,
                      const platform::WorkerContext<Error>& ctx, CallOff& call_off) {
  const auto clk = platform::clock();
  const auto deadline = clk->now() + kHeldKeysWait;
  for (;;) {
    std::vector<Device*> held;
    for (const auto& device : devices)
      if (device->keys_down()) held.push_back(device.get());
    if (held.empty() || ctx.stopping() || call_off.called_off()) return;
    if (clk->now() >= deadline) {
      auto step = call_off.step();
      if (call_off.called_off()) return;
      for (Device* device : held) device->release_held_keys();
      return;
    }
    call_off.pause(kHeldKeysPoll);
  }
}

void seize_worker(const std::vector<std::string>& ids, const SharedEventCallback& callback,
                  const std::stop_token& stop, platform::WorkerContext<Error>& ctx) {
  auto set = DeviceSet::keyboards();
  if (!set) {
    ctx.report_error(Error::failed(kNoInputLayer));
    return;
  }
  struct Chosen {
    std::shared_ptr<Device> device;
    Keyboard keyboard;
  };
  std::vector<Chosen> chosen;
  for (const auto& device : set->devices) {
    Keyboard kb = describe(*device);
    if (ids.empty() || std::find(ids.begin(), ids.end(), kb.id) != ids.end())
      chosen.push_back({device, std::move(kb)});
  }
  if (chosen.empty()) {
    ctx.report_error(Error::no_keyboards());
    return;
  }

  auto state = std::make_shared<SeizeState>(SeizeState{callback});
  const auto& loop = ctx.shared()->loop;
  // Every chosen device is opened shared first, so that held keys can be waited for on all of
  // them at once, and then seized.
  std::vector<std::shared_ptr<Device>> opened;
  std::optional<Error> failure;
  for (const auto& c : chosen) {
    hid::Return result = c.device->open(hid::kOptionsNone);
    if (result != hid::kSuccess) {
      failure = open_failure(result, c.keyboard.name);
      break;
    }
    opened.push_back(c.device);
  }
  CallOff call_off(stop);
  if (!failure) wait_for_keys_up(opened, ctx, call_off);
  // A caller that gave up waiting gets nothing seized.
  if (ctx.stopping()) failure = Error::failed("taking over the keyboard timed out");
  for (std::size_t i = 0; !failure && i < chosen.size(); ++i) {
    const auto& c = chosen[i];
    auto step = call_off.step();
    if (call_off.called_off()) {
      failure = Error::failed(kCalledOff);
      break;
    }
    hid::Return result = c.device->open(hid::kOptionsSeizeDevice);
    if (result != hid::kSuccess) {
      failure = open_failure(result, c.keyboard.name);
      break;
    }
    c.device->register_input_value_callback([state](hid::Return r, const Device* sender,
                                                    const hid::Value& v) { on_value(*state, r, sender, v); });
    c.device->schedule(loop);
  }

  if (!failure) {
    ctx.report_started();
    ctx.run_until_stopped();
  }

  for (const auto& device : opened) {
    device->unschedule(loop);
    device->register_input_value_callback(nullptr);
    device->close(hid::kOptionsNone);
  }
  // A failed seizure reports only after everything it took is released again.
  if (failure) ctx.report_error(std::move(*failure));
}

void watch_worker(const SharedEdgeCallback& callback, platform::WorkerContext<Error>& ctx) {
  auto manager = keyboard_manager();
  if (!manager) {
    ctx.report_error(Error::failed(kNoInputLayer));
    return;
  }
  const auto& loop = ctx.shared()->loop;
  manager->register_input_value_callback(
      [callback](hid::Return r, const Device* sender, const hid::Value& v) {
        on_watch_value(callback, r, sender, v);
      });
  manager->schedule(loop);
  hid::Return result = manager->open(hid::kOptionsNone);
  if (result == hid::kSuccess) {
    ctx.report_started();
    ctx.run_until_stopped();
    manager->close(hid::kOptionsNone);
  }
  manager->unschedule(loop);
  manager->register_input_value_callback(nullptr);
  if (result != hid::kSuccess) ctx.report_error(open_failure(result, "the keyboards"));
}

}  // namespace

std::shared_ptr<Manager> keyboard_manager() {
  auto manager = hid::current()->create_manager();
  if (!manager) return nullptr;
  manager->set_device_matching(hid::Matching{static_cast<std::int32_t>(hid::kPageGenericDesktop),
                                             static_cast<std::int32_t>(hid::kUsageKeyboard)});
  return manager;
}

std::optional<DeviceSet> DeviceSet::keyboards() {
  auto manager = keyboard_manager();
  if (!manager) return std::nullopt;
  auto devices = manager->copy_devices();
  return DeviceSet{devices ? std::move(*devices) : std::vector<std::shared_ptr<Device>>{},
                   std::move(manager)};
}

std::optional<hid::Property> property(const Device& device, std::string_view key) {
  return device.property(key);
}

std::optional<std::int64_t> number_prop(const Device& device, std::string_view key) {
  auto p = property(device, key);
  if (!p) return std::nullopt;
  const auto* n = std::get_if<hid::Number>(&*p);
  return n ? n->exact_int64() : std::nullopt;
}

std::optional<std::string> string_prop(const Device& device, std::string_view key) {
  auto p = property(device, key);
  if (!p) return std::nullopt;
  auto* s = std::get_if<std::string>(&*p);
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<bool> bool_prop(const Device& device, std::string_view key) {
  auto p = property(device, key);
  if (!p) return std::nullopt;
  const auto* b = std::get_if<bool>(&*p);
  return b ? std::optional<bool>(*b) : std::nullopt;
}

Keyboard describe(const Device& device) {
  std::string transport = string_prop(device, "Transport").value_or("");
  KeyboardKind kind;
  if (bool_prop(device, "Built-In").value_or(false) ||
      std::find(kBuiltInTransports.begin(), kBuiltInTransports.end(), transport) !=
          kBuiltInTransports.end()) {
    kind = KeyboardKind::BuiltIn;
  } else if (transport == "USB") {
    kind = KeyboardKind::Usb;
  } else if (transport.rfind("Bluetooth", 0) == 0) {
    kind = KeyboardKind::Bluetooth;
  } else {
    kind = KeyboardKind::Other;
  }

  std::int64_t vendor = number_prop(device, "VendorID").value_or(0);
  std::int64_t product = number_prop(device, "ProductID").value_or(0);
  std::int64_t location = number_prop(device, "LocationID").value_or(0);

  std::string name;
  if (auto p = string_prop(device, "Product"); p && !platform::text::trim_unicode(*p).empty()) {
    name = std::move(*p);
  } else {
    name = kind == KeyboardKind::BuiltIn ? "Built-in keyboard" : "Keyboard";
  }

  return Keyboard{"hid:" + hex(vendor, 4) + ":" + hex(product, 4) + ":" + hex(location, 8), std::move(name),
                  kind};
}

std::vector<Keyboard> keyboards() {
  auto set = DeviceSet::keyboards();
  if (!set) return {};
  std::vector<Keyboard> all;
  all.reserve(set->devices.size());
  for (const auto& device : set->devices) all.push_back(describe(*device));
  std::stable_sort(all.begin(), all.end(), [](const Keyboard& a, const Keyboard& b) {
    bool a_other = a.kind != KeyboardKind::BuiltIn;
    bool b_other = b.kind != KeyboardKind::BuiltIn;
    if (a_other != b_other) return !a_other;
    return a.name < b.name;  // char_traits<char> compares as unsigned bytes
  });
  // Interfaces of one device share an id but may differ in name or kind, so they need not be
  // neighbours after sorting: keep the first of each id wherever it stands.
  std::vector<Keyboard> out;
  std::unordered_set<std::string> seen;
  for (auto& kb : all)
    if (seen.insert(kb.id).second) out.push_back(std::move(kb));
  return out;
}

Error open_error(hid::Return code, std::string_view name) {
  if (code == hid::kNotPrivileged || code == hid::kNotPermitted)
    return Error::permission_denied("the keyboard helper isn't allowed in Input Monitoring yet");
  if (code == hid::kExclusiveAccess)
    return Error::failed("another app already has exclusive use of " + std::string(name));
  char buf[16];
  // Always the 32 bits as written by the system, never a signed number.
  std::snprintf(buf, sizeof buf, "0x%" PRIx32, code);
  return Error::failed("couldn't take over " + std::string(name) + " (error " + buf + ")");
}

Result<HidLock> seize(const std::vector<std::string>& ids, SharedEventCallback callback,
                      std::stop_token stop) {
  auto worker = platform::start_worker<Error>(
      "keylock-hid", kStartWait, Error::failed("taking over the keyboard timed out"), spawn_error,
      [ids, callback = std::move(callback), stop = std::move(stop)](platform::WorkerContext<Error>& ctx) {
        seize_worker(ids, callback, stop, ctx);
      });
  if (!worker) return platform::unexpected(std::move(worker).error());
  return HidLock(std::move(worker).value());
}

Result<HidWatch> watch(SharedEdgeCallback callback) {
  auto worker = platform::start_worker<Error>(
      "keylock-hid-watch", kStartWait, Error::failed("watching the keyboards timed out"), spawn_error,
      [callback = std::move(callback)](platform::WorkerContext<Error>& ctx) { watch_worker(callback, ctx); });
  if (!worker) return platform::unexpected(std::move(worker).error());
  return HidWatch(std::move(worker).value());
}

void on_value(SeizeState& state, hid::Return, const Device*, const hid::Value& value) {
  if (!value.element || value.element->usage_page != hid::kPageKeyboard) return;
  const std::uint32_t usage = value.element->usage;
  const bool pressed = value.integer_value != 0;
  if (usage == kLeftControl || usage == kRightControl) {
    state.control_down = pressed;
    return;
  }
  if (usage == kLeftOption || usage == kRightOption) {
    state.option_down = pressed;
    return;
  }
  if (!pressed) return;
  if (usage == kUsageU && state.control_down && state.option_down) {
    call_owner(state.callback, Event::escape());
    return;
  }
  if (auto label = key_label(usage)) call_owner(state.callback, Event::key(std::move(*label)));
}

void on_watch_value(const SharedEdgeCallback& callback, hid::Return, const Device*, const hid::Value& value) {
  if (!value.element || value.element->usage_page != hid::kPageKeyboard) return;
  const std::uint32_t usage = value.element->usage;
  if (usage == kUsageErrorRollOver) {
    if (value.integer_value != 0) call_edge(callback, detect::Edge::Rollover, 1);
    return;
  }
  if (usage >= 4 && usage <= kLastWatched)
    call_edge(callback, value.integer_value != 0 ? detect::Edge::Down : detect::Edge::Up, usage);
}

Access check_access() { return hid::current()->check_access(); }
bool request_access() { return hid::current()->request_access(); }

}  // namespace keylock::mac_hid
