/*
 * Imitates a kernel input folder of evdev devices: each descriptor handed out is one end of a Unix
 * socketpair, and the world writes records into the other end, so the code reading them polls and
 * reads real descriptors. The system-call-shaped methods return negative errno values the way a
 * raw kernel call does, and the test-side methods change or inspect the same State under its one
 * mutex. Devices are never removed from the vector: an unplug only clears present, so a
 * DeviceIndex stays valid for the world's life. Grabs follow the kernel: the grabbing descriptor
 * alone receives records until it releases or closes.
 */
#include "platform/sim/evdev.hpp"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace platform::sim {

namespace {

// One device. After fail_open, opens_before_error more opens succeed before open_error is
// returned; grabbed_elsewhere stands for a grab held outside the world; held is what EVIOCGKEY
// reports; grab_calls logs every EVIOCGRAB value.
struct DeviceRecord {
  EvdevDeviceSpec spec;
  unsigned number = 0;
  bool present = true;
  int open_error = 0;
  std::size_t opens_before_error = 0;
  bool grabbed_elsewhere = false;
  std::optional<int> grabber;  // the reader holding the grab
  std::bitset<KEY_CNT> held;
  std::vector<int> grab_calls;
  std::size_t key_state_reads = 0;
};

// One descriptor handed out: a device reader or a folder watch, and the end the world writes to.
struct Handle {
  bool folder = false;
  std::size_t device = 0;
  std::uint32_t mask = 0;
  // The other end of the socketpair: the world writes records here, and the descriptor handed out
  // reads them.
  int peer = -1;
};

// Sets bit b at position b%8 of byte b/8, as EVIOCGBIT and EVIOCGKEY lay bits out, dropping
// members at or past limit, and copies at most size bytes; e.g. {1, 9} gives 0x02, 0x02. Returns
// the number of bytes copied.
template <class Bits>
int copy_bits(const Bits& set, std::size_t limit, void* arg, std::size_t size) {
  std::vector<std::uint8_t> bytes(limit / 8 + 1, 0);
  for (auto bit : set)
    if (bit < limit) bytes[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  std::size_t n = std::min(size, bytes.size());
  std::memcpy(arg, bytes.data(), n);
  return static_cast<int>(n);
}

// Copies the text with its NUL, cut to size, and returns the count; an empty phys or uniq answers
// ENOENT, while an empty name is copied as a lone NUL.
int copy_text(const std::string& text, bool may_be_missing, void* arg, std::size_t size) {
  if (text.empty() && may_be_missing) return -ENOENT;
  std::size_t n = std::min(size, text.size() + 1);
  std::memcpy(arg, text.c_str(), n);
  return static_cast<int>(n);
}

// Non-blocking and without SIGPIPE, so a peer shut down by unplug or a full buffer neither stalls
// nor ends the caller.
void send_all(int fd, const void* data, std::size_t size) {
  // The tests' records are few; a full socket would be a fault of the test.
  [[maybe_unused]] auto n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// The methods that take the mutex call present and notify_folder with it already held.
struct EvdevWorld::State {
  mutable std::mutex mutex;
  std::vector<DeviceRecord> devices;
  std::map<int, Handle> handles;
  bool lose_folder_records = false;

  // Null for an unplugged device; at() throws for an index that was never plugged.
  DeviceRecord* present(std::size_t device) {
    auto& d = devices.at(device);
    return d.present ? &d : nullptr;
  }

  // Lays out one inotify record: the header, then the name padded with NULs to a multiple of the
  // header size; with a 16-byte header, "event3" gets len 16, so the record is 32 bytes. It goes
  // to every watch whose mask has the event, and an IN_Q_OVERFLOW goes to every watch.
  void notify_folder(std::uint32_t mask, const std::string& name) {
    if (lose_folder_records) return;
    std::vector<char> record(sizeof(inotify_event));
    std::size_t len = name.empty() ? 0 : (name.size() / sizeof(inotify_event) + 1) * sizeof(inotify_event);
    inotify_event ev{};
    // Every watch has its own descriptor watching this one folder, so all of them report watch id
    // 1.
    ev.wd = 1;
    ev.mask = mask;
    ev.len = static_cast<std::uint32_t>(len);
    std::memcpy(record.data(), &ev, sizeof ev);
    record.resize(sizeof ev + len, '\0');
    std::memcpy(record.data() + sizeof ev, name.data(), name.size());
    for (const auto& [fd, h] : handles)
      if (h.folder && ((h.mask & mask) || (mask & IN_Q_OVERFLOW)))
        send_all(h.peer, record.data(), record.size());
  }
};

EvdevDeviceSpec evdev_keyboard(std::string name, std::uint16_t bus, std::uint16_t vendor,
                               std::uint16_t product, std::string phys, std::string uniq) {
  EvdevDeviceSpec spec;
  spec.name = std::move(name);
  spec.id = input_id{bus, vendor, product, 0x0111};
  spec.phys = std::move(phys);
  spec.uniq = std::move(uniq);
  spec.types = {EV_SYN, EV_KEY, EV_MSC, EV_LED, EV_REP};
  // KEY_ESC to KEY_KPDOT is one unbroken range in the kernel's key numbering.
  for (std::uint16_t code = KEY_ESC; code <= KEY_KPDOT; ++code) spec.keys.insert(code);
  for (std::uint16_t code :
       {KEY_102ND,    KEY_F11,      KEY_F12,    KEY_KPENTER, KEY_RIGHTCTRL, KEY_KPSLASH,   KEY_SYSRQ,
        KEY_RIGHTALT, KEY_HOME,     KEY_UP,     KEY_PAGEUP,  KEY_LEFT,      KEY_RIGHT,     KEY_END,
        KEY_DOWN,     KEY_PAGEDOWN, KEY_INSERT, KEY_DELETE,  KEY_LEFTMETA,  KEY_RIGHTMETA, KEY_COMPOSE})
    spec.keys.insert(code);
  return spec;
}

// Fixed vendor and product numbers; its keys are buttons and side keys, with relative motion and
// two wheels.
EvdevDeviceSpec evdev_mouse(std::string name, std::uint16_t bus, std::string phys) {
  EvdevDeviceSpec spec;
  spec.name = std::move(name);
  spec.id = input_id{bus, 0x046d, 0xc52b, 0x0111};
  spec.phys = std::move(phys);
  spec.types = {EV_SYN, EV_KEY, EV_REL, EV_MSC};
  spec.keys = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, KEY_BACK, KEY_FORWARD};
  spec.rel = {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL};
  return spec;
}

EvdevDeviceSpec evdev_power_button() {
  EvdevDeviceSpec spec;
  spec.name = "Power Button";
  spec.id = input_id{BUS_HOST, 0, 0x0001, 0};
  spec.phys = "LNXPWRBN/button/input0";
  spec.types = {EV_SYN, EV_KEY};
  spec.keys = {KEY_POWER};
  return spec;
}

// The timestamp stays zero.
input_event evdev_record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event ev{};
  ev.type = type;
  ev.code = code;
  ev.value = value;
  return ev;
}

EvdevWorld::EvdevWorld(std::string dir) : dir_(std::move(dir)), state_(std::make_unique<State>()) {}

// Closes both ends of every descriptor still open, so none outlives the world.
EvdevWorld::~EvdevWorld() {
  for (const auto& [fd, h] : state_->handles) {
    ::close(fd);
    ::close(h.peer);
  }
}

// Only the world's own folder is known; any other path answers nullopt.
std::optional<std::vector<std::string>> EvdevWorld::list(const std::string& dir) {
  if (dir != dir_) return std::nullopt;
  std::lock_guard g(state_->mutex);
  // What else a real input folder holds, which is no event device.
  std::vector<std::string> names = {".", "..", "by-id", "by-path", "mice"};
  for (const auto& d : state_->devices)
    if (d.present) names.push_back("event" + std::to_string(d.number));
  return names;
}

// Matches the path against each present device's eventN node, so a number reused after an unplug
// reaches the present device.
int EvdevWorld::open(const std::string& path) {
  std::lock_guard g(state_->mutex);
  for (std::size_t i = 0; i < state_->devices.size(); ++i) {
    auto& d = state_->devices[i];
    if (!d.present || path != dir_ + "/event" + std::to_string(d.number)) continue;
    // e.g. after fail_open(d, EACCES, 1), the first open succeeds and every later one returns
    // -EACCES, until fail_open is called again.
    if (d.open_error) {
      if (d.opens_before_error == 0) return -d.open_error;
      --d.opens_before_error;
    }
    int pair[2];
    // Non-blocking: reading with nothing queued answers EAGAIN.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0) return -errno;
    state_->handles[pair[0]] = Handle{false, i, 0, pair[1]};
    return pair[0];
  }
  return -ENOENT;
}

// Also closes the peer and forgets the handle; an unknown descriptor answers EBADF.
int EvdevWorld::close(int fd) {
  std::lock_guard g(state_->mutex);
  auto it = state_->handles.find(fd);
  if (it == state_->handles.end()) return -EBADF;
  if (!it->second.folder) {
    auto& d = state_->devices.at(it->second.device);
    // Closing the descriptor ends its grab, as in the kernel.
    if (d.grabber == fd) d.grabber.reset();
  }
  ::close(it->second.peer);
  ::close(fd);
  state_->handles.erase(it);
  return 0;
}

int EvdevWorld::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard g(state_->mutex);
  auto it = state_->handles.find(fd);
  if (it == state_->handles.end()) return -EBADF;
  // A folder watch takes no ioctl.
  if (it->second.folder) return -ENOTTY;
  auto* d = state_->present(it->second.device);
  if (!d) return -ENODEV;

  if (request == EVIOCGID) {
    std::memcpy(arg, &d->spec.id, sizeof d->spec.id);
    return 0;
  }
  if (request == EVIOCGRAB) {
    // EVIOCGRAB's argument is the flag itself, not a pointer: non-zero grabs, zero releases.
    int value = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    d->grab_calls.push_back(value);
    if (value) {
      // Any grab while one is held is EBUSY, even from the holder, as is any grab while
      // grabbed_elsewhere is set.
      if (d->grabbed_elsewhere || d->grabber) return -EBUSY;
      d->grabber = fd;
      return 0;
    }
    // Only the holder can release; releasing a grab that is not held is EINVAL.
    if (d->grabber != fd) return -EINVAL;
    d->grabber.reset();
    return 0;
  }
  // The requests left all read into arg; the number tells them apart, and the request carries the
  // buffer size.
  if (_IOC_TYPE(request) != 'E' || _IOC_DIR(request) != _IOC_READ) return -EINVAL;
  const std::size_t size = _IOC_SIZE(request);
  const unsigned nr = _IOC_NR(request);
  if (nr == _IOC_NR(EVIOCGNAME(0))) return copy_text(d->spec.name, false, arg, size);
  if (nr == _IOC_NR(EVIOCGPHYS(0))) return copy_text(d->spec.phys, true, arg, size);
  if (nr == _IOC_NR(EVIOCGUNIQ(0))) return copy_text(d->spec.uniq, true, arg, size);
  if (nr == _IOC_NR(EVIOCGKEY(0))) {
    // The count is what key_state_reads reports.
    ++d->key_state_reads;
    std::vector<std::uint16_t> held;
    for (unsigned code = 0; code < KEY_CNT; ++code)
      if (d->held[code]) held.push_back(static_cast<std::uint16_t>(code));
    return copy_bits(held, KEY_CNT, arg, size);
  }
  // EVIOCGBIT numbers rise by event type from EVIOCGBIT(0, 0): type 0 asks for the supported
  // types, EV_KEY and EV_REL for their codes, and any other type gets an all-zero buffer.
  const unsigned bits_nr = _IOC_NR(EVIOCGBIT(0, 0));
  if (nr >= bits_nr && nr <= bits_nr + EV_MAX) {
    switch (nr - bits_nr) {
      case 0:
        return copy_bits(d->spec.types, EV_CNT, arg, size);
      case EV_KEY:
        return copy_bits(d->spec.keys, KEY_CNT, arg, size);
      case EV_REL:
        return copy_bits(d->spec.rel, REL_CNT, arg, size);
      default:
        return copy_bits(std::set<std::uint16_t>{}, KEY_CNT, arg, size);
    }
  }
  return -EINVAL;
}

long EvdevWorld::read(int fd, void* buffer, std::size_t size) {
  std::lock_guard g(state_->mutex);
  auto it = state_->handles.find(fd);
  if (it == state_->handles.end()) return -EBADF;
  // An unplugged device answers ENODEV even while records are still queued.
  if (!it->second.folder && !state_->present(it->second.device)) return -ENODEV;
  ssize_t n = ::read(fd, buffer, size);
  return n < 0 ? -errno : n;
}

// Injects records as if written to the device. A key record that does not change the held state is
// dropped, other types are dropped, and an EV_SYN passes only right after a passed record that is
// not a sync. So a press of a key already held, followed by SYN_REPORT, delivers nothing, yet the
// full size is reported as written.
long EvdevWorld::write(int fd, const void* buffer, std::size_t size) {
  // A partial record makes the whole write EINVAL before the lock is taken.
  if (size % sizeof(input_event) != 0) return -EINVAL;
  std::vector<input_event> records(size / sizeof(input_event));
  std::memcpy(records.data(), buffer, size);
  std::vector<input_event> passed;
  std::lock_guard g(state_->mutex);
  auto it = state_->handles.find(fd);
  if (it == state_->handles.end()) return -EBADF;
  if (it->second.folder) return -EINVAL;
  const DeviceIndex device = it->second.device;
  auto* d = state_->present(device);
  if (!d) return -ENODEV;
  for (const auto& r : records) {
    if (r.type == EV_KEY && r.code < KEY_CNT) {
      if (d->held[r.code] == (r.value != 0)) continue;
      d->held[r.code] = r.value != 0;
      passed.push_back(r);
    } else if (r.type == EV_SYN && !passed.empty() && passed.back().type != EV_SYN) {
      passed.push_back(r);
    }
  }
  if (!passed.empty()) emit_locked(device, passed);
  return static_cast<long>(size);
}

// Stands in for inotify on the folder: the descriptor reads records for the events in mask.
int EvdevWorld::watch_folder(const std::string& dir, std::uint32_t mask) {
  if (dir != dir_) return -ENOENT;
  std::lock_guard g(state_->mutex);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0) return -errno;
  state_->handles[pair[0]] = Handle{true, 0, mask, pair[1]};
  return pair[0];
}

// Without a number, takes the lowest N that no present device uses; a given number is used as it
// is, even if a present device already has it. Watches see IN_CREATE and then IN_ATTRIB.
EvdevWorld::DeviceIndex EvdevWorld::plug(EvdevDeviceSpec spec, std::optional<unsigned> number) {
  std::lock_guard g(state_->mutex);
  auto taken = [&](unsigned n) {
    return std::any_of(state_->devices.begin(), state_->devices.end(),
                       [&](const DeviceRecord& d) { return d.present && d.number == n; });
  };
  unsigned n = 0;
  if (number) {
    n = *number;
  } else {
    while (taken(n)) ++n;
  }
  DeviceRecord record;
  record.spec = std::move(spec);
  record.number = n;
  state_->devices.push_back(std::move(record));
  const std::string name = "event" + std::to_string(n);
  state_->notify_folder(IN_CREATE, name);
  state_->notify_folder(IN_ATTRIB, name);
  return state_->devices.size() - 1;
}

void EvdevWorld::unplug(DeviceIndex device) {
  std::lock_guard g(state_->mutex);
  auto& d = state_->devices.at(device);
  if (!d.present) return;
  // The record stays in the vector, so node() and the counters still answer for its index.
  d.present = false;
  d.grabber.reset();
  // Readers wake up and find the device gone.
  for (const auto& [fd, h] : state_->handles)
    if (!h.folder && h.device == device) ::shutdown(h.peer, SHUT_RDWR);
  state_->notify_folder(IN_DELETE, "event" + std::to_string(d.number));
}

std::string EvdevWorld::node(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  return "event" + std::to_string(state_->devices.at(device).number);
}

std::size_t EvdevWorld::emit(DeviceIndex device, const std::vector<input_event>& events) {
  std::lock_guard g(state_->mutex);
  return emit_locked(device, events);
}

// As the kernel does, a key's new state and its delivery are one step: a grab cannot come
// between them and take a record the other readers were due.
std::size_t EvdevWorld::emit_locked(DeviceIndex device, const std::vector<input_event>& events) {
  // Delivers to every reader of the device, or only to the grabbing descriptor; nothing goes out
  // while grabbed_elsewhere is set or the device is gone. Returns how many descriptors got the
  // records.
  auto* d = state_->present(device);
  if (!d || d->grabbed_elsewhere) return 0;
  std::size_t n = 0;
  for (const auto& [fd, h] : state_->handles) {
    if (h.folder || h.device != device || (d->grabber && *d->grabber != fd)) continue;
    send_all(h.peer, events.data(), events.size() * sizeof(input_event));
    ++n;
  }
  return n;
}

// Unlike write, this delivers even a value that leaves held unchanged, such as a repeat value of
// 2.
std::size_t EvdevWorld::key(DeviceIndex device, std::uint16_t code, std::int32_t value) {
  std::lock_guard g(state_->mutex);
  state_->devices.at(device).held[code] = value != 0;
  return emit_locked(device, {evdev_record(EV_KEY, code, value), evdev_record(EV_SYN, SYN_REPORT, 0)});
}

// Changes only what EVIOCGKEY reports; no record is sent.
void EvdevWorld::set_held(DeviceIndex device, std::set<std::uint16_t> keys) {
  std::lock_guard g(state_->mutex);
  auto& held = state_->devices.at(device).held;
  held.reset();
  for (auto k : keys) held[k] = true;
}

// While set, grabs answer EBUSY and emitted records reach nobody.
void EvdevWorld::grab_elsewhere(DeviceIndex device, bool held) {
  std::lock_guard g(state_->mutex);
  state_->devices.at(device).grabbed_elsewhere = held;
}

void EvdevWorld::fail_open(DeviceIndex device, int err, std::size_t after) {
  std::lock_guard g(state_->mutex);
  state_->devices.at(device).open_error = err;
  state_->devices.at(device).opens_before_error = after;
}

void EvdevWorld::lose_folder_records(bool lose) {
  std::lock_guard g(state_->mutex);
  state_->lose_folder_records = lose;
}

void EvdevWorld::folder_event(std::uint32_t mask, const std::string& name) {
  std::lock_guard g(state_->mutex);
  state_->notify_folder(mask, name);
}

// Counts the readers of an unplugged device as well, until they close.
std::size_t EvdevWorld::readers(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  return std::count_if(state_->handles.begin(), state_->handles.end(),
                       [&](const auto& e) { return !e.second.folder && e.second.device == device; });
}

std::size_t EvdevWorld::key_state_reads(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  return state_->devices.at(device).key_state_reads;
}

// Bytes queued but not yet read on the descriptors that would receive records now: all readers, or
// only the grabber.
std::size_t EvdevWorld::unread(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  const auto& d = state_->devices.at(device);
  std::size_t total = 0;
  for (const auto& [fd, h] : state_->handles) {
    if (h.folder || h.device != device || (d.grabber && *d.grabber != fd)) continue;
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) == 0 && n > 0) total += static_cast<std::size_t>(n);
  }
  return total;
}

// A grab held through grab_elsewhere does not count here.
bool EvdevWorld::grabbed(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  return state_->devices.at(device).grabber.has_value();
}

std::vector<int> EvdevWorld::grab_calls(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  return state_->devices.at(device).grab_calls;
}

// Device readers and folder watches alike.
std::size_t EvdevWorld::open_descriptors() const {
  std::lock_guard g(state_->mutex);
  return state_->handles.size();
}

std::size_t EvdevWorld::folder_watchers() const {
  std::lock_guard g(state_->mutex);
  return std::count_if(state_->handles.begin(), state_->handles.end(),
                       [](const auto& e) { return e.second.folder; });
}

}  // namespace platform::sim
