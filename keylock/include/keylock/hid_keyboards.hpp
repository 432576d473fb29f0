#pragma once
// HID keyboards for the keyboard helper daemon: listing them with ids, names and kinds; seizing
// chosen ones exclusively and labelling their key presses (with the Control+Option+U escape);
// and watching every keyboard, unseized, as key edges for the cleaning detector.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "keylock/detect.hpp"
#include "keylock/lib.hpp"
#include "platform/hid.hpp"
#include "platform/worker.hpp"

namespace keylock::mac_hid {

using platform::hid::Device;
using platform::hid::Manager;

// The keyboards present at one moment, with the manager that found them.
struct DeviceSet {
  std::vector<std::shared_ptr<Device>> devices;
  std::shared_ptr<Manager> manager;

  // Nothing when the system gives no HID manager.
  static std::optional<DeviceSet> keyboards();
};

// A manager matching every device whose primary usage is Generic Desktop / Keyboard; not opened.
std::shared_ptr<Manager> keyboard_manager();

// Typed property reads; a value of another type counts as absent.
std::optional<platform::hid::Property> property(const Device& device, std::string_view key);
std::optional<std::int64_t> number_prop(const Device& device, std::string_view key);
std::optional<std::string> string_prop(const Device& device, std::string_view key);
std::optional<bool> bool_prop(const Device& device, std::string_view key);

Keyboard describe(const Device& device);

// Sorted, built-in keyboards first, without repeated ids; empty without a HID manager.
std::vector<Keyboard> keyboards();

Error open_error(platform::hid::Return code, std::string_view name);

using EdgeCallback = std::function<void(detect::Edge, std::uint32_t key)>;
using SharedEdgeCallback = std::shared_ptr<const EdgeCallback>;

// A running seizure. Dropping it stops the worker, which releases the keyboards.
class HidLock {
 public:
  explicit HidLock(platform::Worker worker) : worker_(std::move(worker)) {}
  HidLock(HidLock&&) noexcept = default;
  HidLock& operator=(HidLock&&) noexcept = default;
  // What dropping does: stop the worker and wait for it, unless called on the worker itself.
  void release() { worker_.stop(); }
  bool alive() const { return worker_.alive(); }

 private:
  platform::Worker worker_;
};

// A running watch. Dropping it stops the worker.
class HidWatch {
 public:
  explicit HidWatch(platform::Worker worker) : worker_(std::move(worker)) {}
  HidWatch(HidWatch&&) noexcept = default;
  HidWatch& operator=(HidWatch&&) noexcept = default;
  void release() { worker_.stop(); }
  bool alive() const { return worker_.alive(); }

 private:
  platform::Worker worker_;
};

// How long a seizure waits in all for keys held on the chosen keyboards to come up before it lets
// them up by hand: the whole start, reply included, must fit the client's wait for the reply.
inline constexpr std::chrono::milliseconds kHeldKeysWait{2000};

// Seizes the keyboards with these ids (every keyboard when empty) on the worker "keylock-hid",
// waiting up to 5 s for it to start. The callback gets labels and the escape on that worker. A
// stop requested on `stop` before the grabs ends the wait for held keys at once and fails the
// seizure with nothing grabbed and nothing written to the keyboards.
Result<HidLock> seize(const std::vector<std::string>& ids, SharedEventCallback callback,
                      std::stop_token stop = {});

// Watches every keyboard, unseized, on the worker "keylock-hid-watch", waiting up to 5 s.
Result<HidWatch> watch(SharedEdgeCallback callback);

// The input-value context of one seizure, shared by all its devices.
struct SeizeState {
  SharedEventCallback callback;
  bool control_down = false;
  bool option_down = false;
};

// Input-value callbacks of seizure and watch.
void on_value(SeizeState& state, platform::hid::Return result, const Device* sender,
              const platform::hid::Value& value);
void on_watch_value(const SharedEdgeCallback& callback, platform::hid::Return result, const Device* sender,
                    const platform::hid::Value& value);

// This process's listen-event (Input Monitoring) access, and the request for it.
using platform::hid::Access;
Access check_access();
bool request_access();

}  // namespace keylock::mac_hid
