#include "platform/evdev/hid.hpp"

#include <linux/input.h>
#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::evdev {

namespace {

using KeyBits = std::array<std::uint8_t, KEY_MAX / 8 + 1>;
using Held = std::bitset<KEY_CNT>;

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
constexpr std::size_t kReadBatch = 64;

template <std::size_t N>
bool has_bit(const std::array<std::uint8_t, N>& bits, unsigned bit) {
  return bit / 8 < N && (bits[bit / 8] >> (bit % 8)) & 1;
}

// How a bus counts: its transport text and whether devices on it are part of the machine.
struct Bus {
  std::uint16_t type;
  std::string_view transport;
  bool built_in;
};
constexpr Bus kBuses[] = {
    {BUS_USB, "USB", false},         {BUS_BLUETOOTH, "Bluetooth", false},
    {BUS_I8042, "i8042", true},      {BUS_I2C, "I2C", true},
    {BUS_SPI, "SPI", true},          {BUS_HOST, "Host", true},
    {BUS_VIRTUAL, "Virtual", false}, {BUS_PCI, "PCI", false},
    {BUS_RS232, "RS-232", false},
};

const Bus* find_bus(std::uint16_t type) {
  for (const auto& bus : kBuses)
    if (bus.type == type) return &bus;
  return nullptr;
}

// What a node says about itself; the same device answers the same after a re-open.
struct Identity {
  input_id id{};
  std::string name;
  std::string phys;
  std::string uniq;

  bool operator==(const Identity& o) const {
    return id.bustype == o.id.bustype && id.vendor == o.id.vendor && id.product == o.id.product &&
           id.version == o.id.version && name == o.name && phys == o.phys && uniq == o.uniq;
  }
};

struct Description {
  std::string node;
  Identity identity;
  hid::Matching usage;
};

std::string text_ioctl(Kernel& kernel, int fd, unsigned long request, std::size_t size) {
  std::vector<char> buffer(size, '\0');
  // A device without the text (no physical path, no unique id) answers with an error.
  if (kernel.ioctl(fd, request, buffer.data()) < 0) return {};
  return std::string(buffer.data(), ::strnlen(buffer.data(), size));
}

std::optional<Identity> read_identity(Kernel& kernel, int fd) {
  Identity identity;
  if (kernel.ioctl(fd, EVIOCGID, &identity.id) < 0) return std::nullopt;
  constexpr std::size_t kText = 256;
  identity.name = text_ioctl(kernel, fd, EVIOCGNAME(kText), kText);
  identity.phys = text_ioctl(kernel, fd, EVIOCGPHYS(kText), kText);
  identity.uniq = text_ioctl(kernel, fd, EVIOCGUNIQ(kText), kText);
  return identity;
}

// A keyboard has every letter key; a power button or a mouse with side keys has keys but not
// these. A mouse moves on two axes and has a left button.
hid::Matching primary_usage(Kernel& kernel, int fd) {
  std::array<std::uint8_t, EV_MAX / 8 + 1> types{};
  KeyBits keys{};
  std::array<std::uint8_t, REL_MAX / 8 + 1> rel{};
  if (kernel.ioctl(fd, EVIOCGBIT(0, sizeof types), types.data()) < 0) return {};
  if (has_bit(types, EV_KEY)) kernel.ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys.data());
  if (has_bit(types, EV_REL)) kernel.ioctl(fd, EVIOCGBIT(EV_REL, sizeof rel), rel.data());

  constexpr unsigned kLetters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                   KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                   KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  if (std::all_of(std::begin(kLetters), std::end(kLetters), [&](unsigned k) { return has_bit(keys, k); }))
    return {static_cast<std::int32_t>(hid::kPageGenericDesktop),
            static_cast<std::int32_t>(hid::kUsageKeyboard)};
  if (has_bit(rel, REL_X) && has_bit(rel, REL_Y) && has_bit(keys, BTN_LEFT))
    return {static_cast<std::int32_t>(hid::kPageGenericDesktop), static_cast<std::int32_t>(hid::kUsageMouse)};
  return {};
}

// "event12" gives 12; any other name is not an event device.
std::optional<unsigned> event_number(std::string_view name) {
  constexpr std::string_view kPrefix = "event";
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  unsigned n = 0;
  for (char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9' || n > 100000) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

bool matches(const std::optional<hid::Matching>& m, const hid::Matching& usage) {
  return !m || (m->usage_page == usage.usage_page && m->usage == usage.usage);
}

hid::Return open_failure(int err) {
  switch (err) {
    case EACCES:
      return hid::kNotPrivileged;
    case EPERM:
      return hid::kNotPermitted;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return kNoDevice;
    default:
      return hid::kError;
  }
}

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// What a device and the manager share: the callback they deliver to and the run loop they read
// on, under the owner's lock. The owner says what reading on a loop starts and stops.
template <class Interface>
class Scheduled : public Interface {
 public:
  void register_input_value_callback(hid::ValueCallback callback) final {
    std::lock_guard g(mutex_);
    callback_ = hid::shared_callback(std::move(callback));
  }

  void schedule(const std::shared_ptr<RunLoop>& loop) final {
    std::lock_guard g(mutex_);
    loop_ = loop;
    start_reading_locked(loop);
  }

  // Only the loop it is scheduled on can unschedule it.
  void unschedule(const std::shared_ptr<RunLoop>& loop) final {
    std::lock_guard g(mutex_);
    if (loop_.lock() != loop) return;
    stop_reading_locked(loop);
    loop_.reset();
  }

 protected:
  virtual void start_reading_locked(const std::shared_ptr<RunLoop>& loop) = 0;
  virtual void stop_reading_locked(const std::shared_ptr<RunLoop>& loop) = 0;

  mutable std::mutex mutex_;
  std::shared_ptr<const hid::ValueCallback> callback_;
  std::weak_ptr<RunLoop> loop_;
};

// One event device node, opened on demand.
class EvdevDevice final : public Scheduled<hid::Device>, public std::enable_shared_from_this<EvdevDevice> {
 public:
  EvdevDevice(std::shared_ptr<Kernel> kernel, const std::string& dir, Description description)
      : kernel_(std::move(kernel)),
        path_(dir + "/" + description.node),
        description_(std::move(description)) {}

  ~EvdevDevice() override {
    std::lock_guard g(mutex_);
    release_locked();
  }

  const std::string& node() const { return description_.node; }
  bool gone() const {
    std::lock_guard g(mutex_);
    return gone_;
  }

  std::optional<hid::Property> property(std::string_view key) const override {
    const auto& id = description_.identity.id;
    const Bus* bus = find_bus(id.bustype);
    if (key == "Product") return description_.identity.name;
    if (key == "VendorID") return hid::Number::integer(id.vendor);
    if (key == "ProductID") return hid::Number::integer(id.product);
    if (key == "LocationID")
      return hid::Number::integer(
          location_id(id.bustype, description_.identity.phys, description_.identity.uniq, description_.node));
    if (key == "Transport" && bus) return std::string(bus->transport);
    if (key == "Built-In" && bus) return bus->built_in;
    return std::nullopt;
  }

  hid::Return open(std::uint32_t options) override {
    std::lock_guard g(mutex_);
    const bool seize = options & hid::kOptionsSeizeDevice;
    if (fd_.open()) {
      if (!seize || grabbed_) return hid::kSuccess;
      hid::Return r = grab_locked(fd_.get());
      if (r == hid::kSuccess) start_at_grab_locked();
      return r;
    }
    int fd = kernel_->open(path_);
    if (fd < 0) return open_failure(-fd);
    // Node names are reused: after an unplug the same name may be another device.
    auto identity = read_identity(*kernel_, fd);
    if (!identity || !(*identity == description_.identity)) {
      kernel_->close(fd);
      return kNoDevice;
    }
    if (seize) {
      if (hid::Return r = grab_locked(fd); r != hid::kSuccess) {
        kernel_->close(fd);
        return r;
      }
    }
    fd_.hold(fd);
    gone_ = false;
    if (seize) {
      start_at_grab_locked();
    } else {
      dropping_ = false;
      held_ = held_now().value_or(Held{});
    }
    if (auto loop = loop_.lock()) fd_.watch(loop, weak_from_this(), &EvdevDevice::on_readable);
    return hid::kSuccess;
  }

  hid::Return close(std::uint32_t) override {
    std::lock_guard g(mutex_);
    // A device that vanished was let go of when it did.
    if (!fd_.open()) return gone_ ? hid::kSuccess : kNotOpen;
    release_locked();
    return hid::kSuccess;
  }

  // A key down when the grab begins never comes up for the device's other readers: the
  // compositor keeps it pressed, and its clients repeat it for the whole lock. So a seizure asks
  // for the kernel's key state before it grabs.
  bool keys_down() override {
    std::lock_guard g(mutex_);
    if (!fd_.open()) return false;
    auto held = held_now();
    return held && held->any();
  }

  // The releases are written into the device, and the kernel hands them to every reader as if
  // the keys had come up (and stops its own repeat). The real release later changes no state, so
  // nobody sees it.
  void release_held_keys() override {
    std::lock_guard g(mutex_);
    if (!fd_.open()) return;
    auto held = held_now();
    if (!held || held->none()) return;
    std::vector<input_event> records;
    for (unsigned code = 0; code < KEY_CNT; ++code) {
      if (!(*held)[code]) continue;
      input_event ev{};
      ev.type = EV_KEY;
      ev.code = static_cast<std::uint16_t>(code);
      ev.value = 0;
      records.push_back(ev);
    }
    input_event report{};
    report.type = EV_SYN;
    report.code = SYN_REPORT;
    records.push_back(report);
    // A node opened for reading only cannot take them; the grab goes ahead all the same.
    (void)kernel_->write(fd_.get(), records.data(), records.size() * sizeof(input_event));
  }

 private:
  void start_reading_locked(const std::shared_ptr<RunLoop>& loop) override {
    fd_.watch(loop, weak_from_this(), &EvdevDevice::on_readable);
  }
  void stop_reading_locked(const std::shared_ptr<RunLoop>&) override { fd_.unwatch(); }

  hid::Return grab_locked(int fd) {
    int r = kernel_->ioctl(fd, EVIOCGRAB, reinterpret_cast<void*>(1));
    if (r == -EBUSY) return hid::kExclusiveAccess;
    if (r < 0) return r == -ENODEV ? kNoDevice : hid::kError;
    grabbed_ = true;
    return hid::kSuccess;
  }

  // What was queued before the grab went to every reader, the desktop's too: those keys were
  // never swallowed, so reading starts afresh from the key state at the grab. The kernel itself
  // drops queued key records when asked for the key state.
  void start_at_grab_locked() {
    std::array<input_event, kReadBatch> stale;
    while (kernel_->read(fd_.get(), stale.data(), sizeof stale) > 0) {
    }
    dropping_ = false;
    held_ = held_now().value_or(Held{});
  }

  // The keys the kernel holds down now, or nothing when it will not say.
  std::optional<Held> held_now() {
    KeyBits bits{};
    if (kernel_->ioctl(fd_.get(), EVIOCGKEY(sizeof bits), bits.data()) < 0) return std::nullopt;
    Held held;
    for (unsigned code = 0; code < KEY_CNT; ++code) held[code] = has_bit(bits, code);
    return held;
  }

  void release_locked() {
    const int fd = fd_.release();
    if (fd < 0) return;
    if (grabbed_) kernel_->ioctl(fd, EVIOCGRAB, nullptr);
    kernel_->close(fd);
    grabbed_ = false;
    held_.reset();
  }

  void on_readable() {
    std::vector<hid::Value> values;
    std::shared_ptr<const hid::ValueCallback> callback;
    {
      std::lock_guard g(mutex_);
      if (!fd_.open()) return;
      std::array<input_event, kReadBatch> events;
      long n = kernel_->read(fd_.get(), events.data(), sizeof events);
      if (n == -EAGAIN || n == -EINTR) return;
      if (n <= 0) {
        vanish_locked(values);
      } else {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(input_event); ++i)
          take_locked(events[i], values);
      }
      callback = callback_;
    }
    if (!callback || !*callback) return;
    for (const auto& value : values) (*callback)(hid::kSuccess, this, value);
  }

  static hid::Value key_value(std::uint32_t usage, bool down) {
    return hid::Value{hid::Element{hid::kPageKeyboard, usage}, down ? 1 : 0};
  }

  void take_locked(const input_event& ev, std::vector<hid::Value>& values) {
    if (dropping_) {
      // Everything up to the next report belongs to the lost stretch.
      if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
        dropping_ = false;
        resync_locked(values);
      }
      return;
    }
    if (ev.type == EV_SYN && ev.code == SYN_DROPPED) {
      dropping_ = true;
      return;
    }
    // Value 2 is the kernel's auto-repeat, not a press.
    if (ev.type != EV_KEY || ev.code >= KEY_CNT || ev.value == 2) return;
    const bool down = ev.value != 0;
    // The kernel never repeats a key's state, so a repeat is a change already counted: by a
    // resync that read the state ahead of its queued events, or by the key state read at the
    // open (a key pressed in that instant counts as held before).
    if (held_[ev.code] == down) return;
    held_[ev.code] = down;
    if (auto usage = keyboard_usage(ev.code)) values.push_back(key_value(*usage, down));
  }

  // After lost events, what changed is read from the kernel's key state: releases first, then
  // the modifiers pressed meanwhile, then the other keys, so a chord keeps its meaning.
  void resync_locked(std::vector<hid::Value>& values) {
    auto now = held_now();
    if (!now) return;
    const Held changed = held_ ^ *now;
    auto emit = [&](auto wanted) {
      for (unsigned code = 0; code < KEY_CNT; ++code) {
        if (!changed[code]) continue;
        auto usage = keyboard_usage(static_cast<std::uint16_t>(code));
        if (usage && wanted((*now)[code], *usage)) values.push_back(key_value(*usage, (*now)[code]));
      }
    };
    constexpr std::uint32_t kFirstModifier = 0xE0;
    emit([](bool down, std::uint32_t) { return !down; });
    emit([](bool down, std::uint32_t usage) { return down && usage >= kFirstModifier; });
    emit([](bool down, std::uint32_t usage) { return down && usage < kFirstModifier; });
    held_ = *now;
  }

  // The device went away: its held keys count as released, so a modifier held on it cannot
  // stay down for the keyboards that remain.
  void vanish_locked(std::vector<hid::Value>& values) {
    for (unsigned code = 0; code < KEY_CNT; ++code) {
      if (!held_[code]) continue;
      if (auto usage = keyboard_usage(static_cast<std::uint16_t>(code)))
        values.push_back(key_value(*usage, false));
    }
    grabbed_ = false;  // the grab ended with the device
    release_locked();
    gone_ = true;
  }

  const std::shared_ptr<Kernel> kernel_;
  const std::string path_;
  const Description description_;

  WatchedFd fd_;
  bool grabbed_ = false;
  bool gone_ = false;
  bool dropping_ = false;
  Held held_;
};

// A look at one node: open it, ask it what it is, close it. A node that cannot be opened gives
// the open's errno instead.
std::optional<Description> probe(Kernel& kernel, const std::string& dir, const std::string& node,
                                 int* refused = nullptr) {
  int fd = kernel.open(dir + "/" + node);
  if (fd < 0) {
    if (refused) *refused = -fd;
    return std::nullopt;
  }
  auto identity = read_identity(kernel, fd);
  std::optional<Description> out;
  if (identity) out = Description{node, std::move(*identity), primary_usage(kernel, fd)};
  kernel.close(fd);
  return out;
}

// The event device nodes of dir that match, in node-number order. Nodes that cannot be read are
// left out; the last refusal among them is kept in refused (when given).
std::vector<Description> scan(Kernel& kernel, const std::string& dir,
                              const std::optional<hid::Matching>& matching, hid::Return* refused = nullptr) {
  std::vector<std::pair<unsigned, std::string>> nodes;
  for (auto& name : kernel.list(dir).value_or(std::vector<std::string>{}))
    if (auto n = event_number(name)) nodes.emplace_back(*n, std::move(name));
  std::sort(nodes.begin(), nodes.end());
  std::vector<Description> out;
  for (const auto& [n, node] : nodes) {
    int err = 0;
    auto d = probe(kernel, dir, node, &err);
    if (d && matches(matching, d->usage)) out.push_back(std::move(*d));
    if (refused && (err == EACCES || err == EPERM)) *refused = open_failure(err);
  }
  return out;
}

// Finds the matching devices; opened, it reads all of them, and follows the folder so that
// devices plugged in later are read too and unplugged ones let go.
class EvdevManager final : public Scheduled<hid::Manager>, public std::enable_shared_from_this<EvdevManager> {
 public:
  EvdevManager(std::shared_ptr<Kernel> kernel, std::string dir)
      : kernel_(std::move(kernel)), dir_(std::move(dir)) {}

  ~EvdevManager() override {
    std::lock_guard g(mutex_);
    close_locked();
  }

  void set_device_matching(const hid::Matching& matching) override {
    std::lock_guard g(mutex_);
    matching_ = matching;
  }

  std::optional<std::vector<std::shared_ptr<hid::Device>>> copy_devices() override {
    std::optional<hid::Matching> matching;
    {
      std::lock_guard g(mutex_);
      matching = matching_;
    }
    std::vector<std::shared_ptr<hid::Device>> out;
    for (auto& d : scan(*kernel_, dir_, matching))
      out.push_back(std::make_shared<EvdevDevice>(kernel_, dir_, std::move(d)));
    return out;
  }

  hid::Return open(std::uint32_t) override {
    std::lock_guard g(mutex_);
    if (open_) return hid::kSuccess;
    open_ = true;
    // Without the folder watch, keyboards plugged in later are missed; the present ones are
    // still read, so that is no reason to fail.
    int fd = kernel_->watch_folder(dir_, kFolderEvents);
    folder_.hold(fd >= 0 ? fd : -1);
    if (auto loop = loop_.lock()) folder_.watch(loop, weak_from_this(), &EvdevManager::on_folder_change);

    bool any = false;
    hid::Return refused = hid::kSuccess;
    for (auto& d : scan(*kernel_, dir_, matching_, &refused)) {
      hid::Return r = adopt_locked(std::move(d));
      if (r == hid::kSuccess)
        any = true;
      else if (r == hid::kNotPermitted || r == hid::kNotPrivileged)
        refused = r;
    }
    // Devices that exist but none of which may be read: the process lacks the right.
    if (!any && refused != hid::kSuccess) {
      close_locked();
      return refused;
    }
    return hid::kSuccess;
  }

  hid::Return close(std::uint32_t) override {
    std::lock_guard g(mutex_);
    if (!open_) return kNotOpen;
    close_locked();
    return hid::kSuccess;
  }

 private:
  void start_reading_locked(const std::shared_ptr<RunLoop>& loop) override {
    for (auto& [node, device] : devices_) device->schedule(loop);
    folder_.watch(loop, weak_from_this(), &EvdevManager::on_folder_change);
  }
  void stop_reading_locked(const std::shared_ptr<RunLoop>& loop) override {
    for (auto& [node, device] : devices_) device->unschedule(loop);
    folder_.unwatch();
  }

  void forward(hid::Return result, const hid::Device* sender, const hid::Value& value) {
    std::shared_ptr<const hid::ValueCallback> callback;
    {
      std::lock_guard g(mutex_);
      if (!open_) return;
      callback = callback_;
    }
    if (callback && *callback) (*callback)(result, sender, value);
  }

  hid::Return adopt_locked(Description description) {
    auto device = std::make_shared<EvdevDevice>(kernel_, dir_, std::move(description));
    device->register_input_value_callback(
        [weak = weak_from_this()](hid::Return r, const hid::Device* sender, const hid::Value& v) {
          if (auto self = weak.lock()) self->forward(r, sender, v);
        });
    hid::Return r = device->open(hid::kOptionsNone);
    if (r != hid::kSuccess) return r;
    if (auto loop = loop_.lock()) device->schedule(loop);
    devices_[device->node()] = std::move(device);
    return hid::kSuccess;
  }

  void drop_locked(const std::string& node) {
    auto it = devices_.find(node);
    if (it == devices_.end()) return;
    auto device = std::move(it->second);
    devices_.erase(it);
    if (auto loop = loop_.lock()) device->unschedule(loop);
    device->register_input_value_callback(nullptr);
    device->close(hid::kOptionsNone);
  }

  void pick_up_locked(const std::string& node) {
    auto it = devices_.find(node);
    if (it != devices_.end()) {
      if (!it->second->gone()) return;
      drop_locked(node);
    }
    auto d = probe(*kernel_, dir_, node);
    if (d && matches(matching_, d->usage)) adopt_locked(std::move(*d));
  }

  // After the folder's own queue overflowed: compare what is there with what is read.
  void rescan_locked() {
    std::vector<std::string> present;
    for (auto& name : kernel_->list(dir_).value_or(std::vector<std::string>{}))
      if (event_number(name)) present.push_back(std::move(name));
    std::vector<std::string> stale;
    for (const auto& [node, device] : devices_)
      if (device->gone() || std::find(present.begin(), present.end(), node) == present.end())
        stale.push_back(node);
    for (const auto& node : stale) drop_locked(node);
    for (const auto& node : present) pick_up_locked(node);
  }

  void on_folder_change() {
    std::lock_guard g(mutex_);
    if (!folder_.open()) return;
    alignas(inotify_event) char buffer[4096];
    long n = kernel_->read(folder_.get(), buffer, sizeof buffer);
    if (n == -EAGAIN || n == -EINTR) return;
    if (n <= 0) {
      stop_folder_locked();
      return;
    }
    std::size_t at = 0;
    const auto end = static_cast<std::size_t>(n);
    while (at + sizeof(inotify_event) <= end) {
      inotify_event ev;
      std::memcpy(&ev, buffer + at, sizeof ev);
      const char* name_at = buffer + at + sizeof ev;
      at += sizeof ev + ev.len;
      if (at > end) break;
      std::string name(name_at, ::strnlen(name_at, ev.len));
      if (ev.mask & IN_Q_OVERFLOW) rescan_locked();
      if (ev.mask & IN_IGNORED) {
        // The folder itself is gone.
        stop_folder_locked();
        return;
      }
      if (!event_number(name)) continue;
      if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) drop_locked(name);
      if (ev.mask & (IN_CREATE | IN_ATTRIB | IN_MOVED_TO)) pick_up_locked(name);
    }
  }

  void stop_folder_locked() {
    if (int fd = folder_.release(); fd >= 0) kernel_->close(fd);
  }

  void close_locked() {
    std::vector<std::string> nodes;
    for (const auto& [node, device] : devices_) nodes.push_back(node);
    for (const auto& node : nodes) drop_locked(node);
    stop_folder_locked();
    open_ = false;
  }

  const std::shared_ptr<Kernel> kernel_;
  const std::string dir_;

  std::optional<hid::Matching> matching_;
  bool open_ = false;
  std::map<std::string, std::shared_ptr<EvdevDevice>> devices_;
  WatchedFd folder_;
};

// Access is answered from what the process can really do: granted when it can open an input
// event device for reading, denied when such devices exist but none opens, and unknown when
// there are none to try.
class EvdevHid final : public hid::Hid {
 public:
  EvdevHid(std::shared_ptr<Kernel> kernel, std::string dir)
      : kernel_(std::move(kernel)), dir_(std::move(dir)) {}

  std::shared_ptr<hid::Manager> create_manager() override {
    return std::make_shared<EvdevManager>(kernel_, dir_);
  }

  hid::Access check_access() override {
    auto names = kernel_->list(dir_);
    if (!names) return hid::Access::Unknown;
    bool any = false;
    for (const auto& name : *names) {
      if (!event_number(name)) continue;
      any = true;
      int fd = kernel_->open(dir_ + "/" + name);
      if (fd >= 0) {
        kernel_->close(fd);
        return hid::Access::Granted;
      }
    }
    return any ? hid::Access::Denied : hid::Access::Unknown;
  }

  // Linux has no prompt to show: the answer is what the check finds.
  bool request_access() override { return check_access() == hid::Access::Granted; }

  std::optional<std::string> open_failure_text(hid::Return code, std::string_view name) const override {
    const std::string n(name);
    if (code == hid::kNotPrivileged || code == hid::kNotPermitted)
      return "the keyboard helper may not open " + n + " (it must run as root)";
    if (code == hid::kExclusiveAccess) return "another program already has exclusive use of " + n;
    if (code == kNoDevice) return "couldn't take over " + n + ": it was unplugged";
    return "couldn't take over " + n;
  }

 private:
  const std::shared_ptr<Kernel> kernel_;
  const std::string dir_;
};

}  // namespace

// The location id names the port a device hangs on, so that it stays the same when the device
// is plugged in again there and differs between two identical devices on two ports. evdev's
// physical path names that port ("usb-0000:00:14.0-2/input0", "isa0060/serio0/input0"); its last
// part, the interface, is cut so that the interfaces of one keyboard share an id. A Bluetooth
// path names the host's adapter, shared by every device on it, so there the device's own address
// (its unique id) is added. The text is folded to 32 bits with FNV-1a. A device without a path
// falls back to its node name: distinct, though not stable across re-plugging.
std::uint32_t location_id(std::uint16_t bus, std::string_view phys, std::string_view uniq,
                          std::string_view node) {
  std::string key(phys);
  if (auto slash = key.rfind('/'); slash != std::string::npos) {
    std::string_view last = std::string_view(key).substr(slash + 1);
    constexpr std::string_view kInterface = "input";
    if (last.size() > kInterface.size() && last.substr(0, kInterface.size()) == kInterface &&
        std::all_of(last.begin() + kInterface.size(), last.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      key.erase(slash);
  }
  if (bus == BUS_BLUETOOTH && !uniq.empty()) key += "#" + std::string(uniq);
  if (key.empty()) key = node;
  return fnv1a(key);
}

std::shared_ptr<hid::Hid> make_hid(std::shared_ptr<Kernel> kernel, std::string dir) {
  return std::make_shared<EvdevHid>(std::move(kernel), std::move(dir));
}

}  // namespace platform::evdev
