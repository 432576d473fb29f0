#pragma once
// The HID device layer: keyboards and other human-interface devices, their typed properties, a
// manager that finds them, exclusive or shared opening, input values delivered on a run loop,
// and the listen-event (Input Monitoring) access check.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runloop.hpp"

namespace platform::hid {

// Result of an open or close: 0 on success, else one of the 32-bit codes below (or another).
using Return = std::uint32_t;
constexpr Return kSuccess = 0;
constexpr Return kError = 0xE00002BC;
constexpr Return kNotPrivileged = 0xE00002C1;
constexpr Return kExclusiveAccess = 0xE00002C5;
constexpr Return kNotPermitted = 0xE00002E2;

// Open options.
constexpr std::uint32_t kOptionsNone = 0;
constexpr std::uint32_t kOptionsSeizeDevice = 1;

// Primary usages.
constexpr std::uint32_t kPageGenericDesktop = 1;
constexpr std::uint32_t kUsageMouse = 2;
constexpr std::uint32_t kUsageKeyboard = 6;
constexpr std::uint32_t kPageKeyboard = 7;
constexpr std::uint32_t kPageConsumer = 12;

// A number property: an integer or a real number, as the device stored it.
class Number {
 public:
  static Number integer(std::int64_t v) { return Number(v); }
  static Number real(double v) { return Number(v); }
  // The value as a signed 64-bit integer when it converts exactly; nothing otherwise.
  std::optional<std::int64_t> exact_int64() const;
  bool operator==(const Number&) const = default;

 private:
  explicit Number(std::int64_t v) : v_(v) {}
  explicit Number(double v) : v_(v) {}
  std::variant<std::int64_t, double> v_;
};

// A device property, of whatever type the device gives it.
using Property = std::variant<std::string, bool, Number>;

struct Element {
  std::uint32_t usage_page = 0;
  std::uint32_t usage = 0;
};

// One input value: the element it belongs to (missing for malformed reports) and its state.
struct Value {
  std::optional<Element> element;
  std::int64_t integer_value = 0;
};

class Device;

// Input-value callback: result, the sender, the value. Called on the run loop the device (or
// manager) is scheduled on, inside its slices.
using ValueCallback = std::function<void(Return result, const Device* sender, const Value& value)>;
// A registered callback as a layer keeps it, so that it can be called outside the layer's lock;
// null for an empty one.
inline std::shared_ptr<const ValueCallback> shared_callback(ValueCallback callback) {
  return callback ? std::make_shared<const ValueCallback>(std::move(callback)) : nullptr;
}

// A reference to one device, as a manager's device set gives it.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::optional<Property> property(std::string_view key) const = 0;
  virtual Return open(std::uint32_t options) = 0;
  virtual Return close(std::uint32_t options) = 0;
  // An empty callback removes the registered one.
  virtual void register_input_value_callback(ValueCallback callback) = 0;
  virtual void schedule(const std::shared_ptr<RunLoop>& loop) = 0;
  virtual void unschedule(const std::shared_ptr<RunLoop>& loop) = 0;
  // Where a key held when a seizure begins stays down for the device's other readers (evdev), a
  // seizure first waits for the keys to come up. Whether a key of the open device is down now; a
  // layer without that trouble says no.
  virtual bool keys_down() { return false; }
  // Lets the keys held on the open device come up for every reader, as if they were released.
  virtual void release_held_keys() {}
};

// Which devices a manager finds, by their primary usage.
struct Matching {
  std::int32_t usage_page = 0;
  std::int32_t usage = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual void set_device_matching(const Matching& matching) = 0;
  // The matching devices in the set's order; nothing when the manager has no set to give.
  virtual std::optional<std::vector<std::shared_ptr<Device>>> copy_devices() = 0;
  // Opens every matching device (present and later) for input values, without seizing them.
  virtual Return open(std::uint32_t options) = 0;
  virtual Return close(std::uint32_t options) = 0;
  virtual void register_input_value_callback(ValueCallback callback) = 0;
  virtual void schedule(const std::shared_ptr<RunLoop>& loop) = 0;
  virtual void unschedule(const std::shared_ptr<RunLoop>& loop) = 0;
};

// The process's listen-event (Input Monitoring) access.
enum class Access : std::uint8_t { Granted, Denied, Unknown };

class Hid {
 public:
  virtual ~Hid() = default;
  // A new manager, or nullptr when the system has no HID manager to give.
  virtual std::shared_ptr<Manager> create_manager() = 0;
  virtual Access check_access() = 0;
  // Asks the system for listen-event access (it may prompt the user); true when granted.
  virtual bool request_access() = 0;
  // Why an open of the device named `name` failed with code, in this layer's own words for the
  // user; nothing leaves the words to the caller.
  virtual std::optional<std::string> open_failure_text(Return code, std::string_view name) const {
    (void)code;
    (void)name;
    return std::nullopt;
  }
};

// The process-wide HID layer: the native one (platform/src/backends.cpp) unless a test installed another.
std::shared_ptr<Hid> current();
// Installs hid (nullptr puts the native one back) and returns the previous one.
std::shared_ptr<Hid> install(std::shared_ptr<Hid> hid);

// Installs a HID layer for the life of a scope and puts the previous one back.
class ScopedHid {
 public:
  explicit ScopedHid(std::shared_ptr<Hid> hid) : previous_(install(std::move(hid))) {}
  ~ScopedHid() { install(std::move(previous_)); }
  ScopedHid(const ScopedHid&) = delete;
  ScopedHid& operator=(const ScopedHid&) = delete;

 private:
  std::shared_ptr<Hid> previous_;
};

// The native layer, the default (platform/src/backends.cpp chooses it).
std::shared_ptr<Hid> make_linux_hid();

}  // namespace platform::hid
