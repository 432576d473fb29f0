#pragma once
// A fake device world behind the evdev kernel seam, for tests: event device nodes in a folder
// with the ioctl answers of a table per device, readers that are socket pairs carrying real
// struct input_event records, exclusive grabs, unplugging, and a folder watch that carries real
// struct inotify_event records.

#include <linux/input.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/evdev/kernel.hpp"

namespace platform::sim {

// What one device's ioctls answer.
struct EvdevDeviceSpec {
  std::string name;
  input_id id{};
  std::string phys;  // empty: the device has none, and asking for it fails as the kernel's does
  std::string uniq;
  std::set<std::uint16_t> types;  // EV_KEY, EV_REL, ...
  std::set<std::uint16_t> keys;
  std::set<std::uint16_t> rel;
};

// A full keyboard: letters, digits, the editing keys and the modifiers.
EvdevDeviceSpec evdev_keyboard(std::string name, std::uint16_t bus, std::uint16_t vendor,
                               std::uint16_t product, std::string phys, std::string uniq = "");
// A mouse with side buttons, which it reports as keys.
EvdevDeviceSpec evdev_mouse(std::string name, std::uint16_t bus, std::string phys);
// The machine's power button: a device with one key.
EvdevDeviceSpec evdev_power_button();

class EvdevWorld final : public evdev::Kernel {
 public:
  using DeviceIndex = std::size_t;

  explicit EvdevWorld(std::string dir = "/fake/dev/input");
  ~EvdevWorld() override;
  const std::string& dir() const { return dir_; }

  // The seam.
  std::optional<std::vector<std::string>> list(const std::string& dir) override;
  int open(const std::string& path) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  long read(int fd, void* buffer, std::size_t size) override;
  // As the kernel takes records written into a device: a key event that changes the key state
  // changes it and goes to the readers as emit() sends, with the report that follows; one that
  // changes nothing is dropped.
  long write(int fd, const void* buffer, std::size_t size) override;
  int watch_folder(const std::string& dir, std::uint32_t mask) override;

  // Plugs a device in as node "event<number>", the lowest free number unless one is given.
  // Folder watchers see the node created, then its mode set.
  DeviceIndex plug(EvdevDeviceSpec spec, std::optional<unsigned> number = std::nullopt);
  // Unplugs a device: its readers wake to find it gone (ENODEV), its node leaves the folder and
  // folder watchers see it deleted.
  void unplug(DeviceIndex device);
  std::string node(DeviceIndex device) const;

  // Writes records to the device's readers: to the grabbing reader alone while one holds the
  // grab, to nobody while another program does. Returns how many readers got them.
  std::size_t emit(DeviceIndex device, const std::vector<input_event>& events);
  // A key event and its report; the device's key state follows (value 0 up, 1 or 2 down).
  std::size_t key(DeviceIndex device, std::uint16_t code, std::int32_t value);
  // Sets the key state the device answers with, without any event.
  void set_held(DeviceIndex device, std::set<std::uint16_t> keys);
  // Another program holds (or lets go of) the device's grab.
  void grab_elsewhere(DeviceIndex device, bool held);
  // Opens of the device's node fail with err once `after` more have succeeded (err 0: they
  // succeed again).
  void fail_open(DeviceIndex device, int err, std::size_t after = 0);
  // While true, folder watchers miss what happens, as when their queue overflows.
  void lose_folder_records(bool lose);
  // A raw record to every folder watcher (IN_Q_OVERFLOW, say).
  void folder_event(std::uint32_t mask, const std::string& name);

  // Inspectors.
  std::size_t readers(DeviceIndex device) const;
  // EVIOCGKEY answers given for the device. A reader opening it counts a key typed before its
  // first read of the key state as already held, so tests type after that read.
  std::size_t key_state_reads(DeviceIndex device) const;
  // Bytes of records the device's readers have not read yet: the grabbing reader's alone while
  // one holds the grab. Tests wait for 0 to keep the order of keys typed on two keyboards.
  std::size_t unread(DeviceIndex device) const;
  // Whether one of the world's readers holds the device's grab.
  bool grabbed(DeviceIndex device) const;
  // The values EVIOCGRAB was called with on the device, in order (1 grab, 0 release), failed
  // calls included.
  std::vector<int> grab_calls(DeviceIndex device) const;
  // Descriptors handed out and not yet closed, device readers and folder watches together.
  std::size_t open_descriptors() const;
  std::size_t folder_watchers() const;

  struct State;

 private:
  // emit() with the world's lock already held.
  std::size_t emit_locked(DeviceIndex device, const std::vector<input_event>& events);

  std::string dir_;
  std::unique_ptr<State> state_;
};

// Records for EvdevWorld::emit.
input_event evdev_record(std::uint16_t type, std::uint16_t code, std::int32_t value);

}  // namespace platform::sim
