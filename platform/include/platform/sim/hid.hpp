#pragma once
// A scriptable HID world for tests: devices with typed properties in a fixed order, opens that
// can fail or take time, exclusive seizure, input values injected by the test and delivered on
// the run loop of whoever scheduled the device, and the Input Monitoring switch.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/hid.hpp"

namespace platform::sim {

struct HidDeviceSpec {
  std::uint32_t usage_page = hid::kPageGenericDesktop;
  std::uint32_t usage = hid::kUsageKeyboard;
  std::map<std::string, hid::Property, std::less<>> properties;
};

// A keyboard with the usual properties; any of them can be changed or erased afterwards.
HidDeviceSpec keyboard_spec(std::string product, std::string transport, std::int64_t vendor,
                            std::int64_t product_id, std::int64_t location);

class HidWorld final : public hid::Hid {
 public:
  using DeviceIndex = std::size_t;

  HidWorld();
  ~HidWorld() override;

  // The seam.
  std::shared_ptr<hid::Manager> create_manager() override;
  hid::Access check_access() override;
  bool request_access() override;

  // Devices, listed by managers in the order they were added.
  DeviceIndex add_device(HidDeviceSpec spec);
  // Unplugs a device: its values stop; references to it stay valid and fail to open.
  void remove_device(DeviceIndex device);

  // Switches.
  void set_manager_available(bool available);
  // The manager's device copy gives no set at all.
  void set_copy_devices_gives_nothing(bool nothing);
  // Every open of this device returns code (kSuccess clears it).
  void fail_open(DeviceIndex device, hid::Return code);
  // Every manager open returns code (kSuccess clears it).
  void fail_manager_open(hid::Return code);
  // Another program holds the device exclusively: seizing it gives kExclusiveAccess.
  void hold_elsewhere(DeviceIndex device, bool held);
  // Each open (of a device or a manager) returns only after this much time on platform::clock().
  void set_open_delay(Nanos delay);
  void set_access(hid::Access access);
  // What a request for access turns the access into (default: unchanged).
  void set_access_after_request(hid::Access access);

  // Input. The value goes to the device's seizer alone, or else to every open reference and
  // every open manager that registered a callback and scheduled itself on a run loop; each is
  // delivered inside a slice of that loop, if the receiver is still open, scheduled there and
  // has a callback by then. Returns how many receivers it was queued for.
  std::size_t inject(DeviceIndex device, std::uint32_t usage_page, std::uint32_t usage, std::int64_t value);
  // A value whose element is missing.
  std::size_t inject_without_element(DeviceIndex device, std::int64_t value);
  // A key press and release on the keyboard page.
  std::size_t press(DeviceIndex device, std::uint32_t usage) {
    return inject(device, hid::kPageKeyboard, usage, 1);
  }
  std::size_t release(DeviceIndex device, std::uint32_t usage) {
    return inject(device, hid::kPageKeyboard, usage, 0);
  }

  // Inspectors. A reference or manager released while still open or scheduled stays so, as a
  // leaked open would, so that a missing close shows here.
  // How many references (or managers on its behalf) have the device open, seizures included.
  std::size_t open_count(DeviceIndex device) const;
  bool is_open(DeviceIndex device) const { return open_count(device) > 0; }
  bool is_seized(DeviceIndex device) const;
  // Successful opens of the device by references so far.
  std::size_t opens_so_far(DeviceIndex device) const;
  // How many references have the device scheduled on a run loop.
  std::size_t scheduled_count(DeviceIndex device) const;
  bool is_scheduled(DeviceIndex device) const { return scheduled_count(device) > 0; }
  std::size_t managers_open() const;
  std::size_t managers_scheduled() const;
  // Managers that exist now (created and not yet released).
  std::size_t managers_alive() const;
  std::size_t manager_opens_so_far() const;
  // Opens blocked on the open delay right now.
  std::size_t opens_waiting() const;
  std::size_t access_requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::sim
