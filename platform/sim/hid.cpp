/*
 * Models HID devices and managers in memory for tests. Each device reference and manager registers
 * a Receiver in the shared State under a numeric id; that entry holds its open, scheduled,
 * callback and run-loop state, and the handle objects forward to it. HidWorld adds and controls
 * devices, and its inject calls State::deliver, which picks every receiver able and willing to
 * take the value and posts a closure to each one's run loop. The closure re-checks the receiver
 * under the lock and calls its callback with a device reference as sender, a per-device cached one
 * for managers. State::mutex guards all State fields.
 */
#include "platform/sim/hid.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "locked.hpp"

namespace platform::sim {

namespace {
// Returned by a device open once the device has been removed.
constexpr hid::Return kNoDevice = 0xE00002C0;
// Returned by close on a reference or manager that is not open.
constexpr hid::Return kNotOpen = 0xE00002CD;

class SimDevice;
class SimManager;

// One receiver of input values: a device reference or a manager.
struct Receiver {
  bool is_manager = false;
  HidWorld::DeviceIndex device = 0;       // references only
  std::optional<hid::Matching> matching;  // managers only
  bool open = false;
  bool scheduled = false;
  std::shared_ptr<const hid::ValueCallback> callback;
  // Weak, so a destroyed run loop stops delivery even while scheduled stays true.
  std::weak_ptr<RunLoop> loop;
  // Weak back-pointers let a queued delivery find its handle without keeping it alive; only the
  // one matching is_manager is set.
  std::weak_ptr<SimDevice> self_device;
  std::weak_ptr<SimManager> self_manager;

  // An expired loop ends delivery even for a receiver that was never unscheduled.
  bool can_receive() const { return open && scheduled && callback && !loop.expired(); }
};

struct DeviceRecord {
  HidDeviceSpec spec;
  // remove_device only clears this flag, so indices already handed out keep naming the same
  // record.
  bool present = true;
  hid::Return open_failure = hid::kSuccess;
  // Set by a test: opens then fail with exclusive access, and deliver sends nothing for the
  // device.
  bool held_elsewhere = false;
  std::optional<std::uint64_t> seizer;  // the receiver id of our seizing reference
  // Only grows; closes and removal leave it untouched.
  std::size_t opens = 0;                // successful opens so far
};

// A manager with no matching accepts every device; otherwise usage page and usage must both be
// equal, after widening the spec's fields to signed 64-bit.
bool matches(const std::optional<hid::Matching>& m, const HidDeviceSpec& spec) {
  if (!m) return true;
  return static_cast<std::int64_t>(spec.usage_page) == m->usage_page &&
         static_cast<std::int64_t>(spec.usage) == m->usage;
}
}  // namespace

// Handles hold the State strongly and queued deliveries weakly, so a delivery still queued after
// the world and every handle are gone does nothing.
struct HidWorld::State : std::enable_shared_from_this<HidWorld::State> {
  mutable std::mutex mutex;
  std::vector<DeviceRecord> devices;
  std::map<std::uint64_t, Receiver> receivers;
  // Ids start at 1 and are not reused, so a stale id in a queued delivery cannot reach a newer
  // receiver.
  std::uint64_t next_receiver = 1;
  bool manager_available = true;
  bool copy_gives_nothing = false;
  hid::Return manager_open_failure = hid::kSuccess;
  Nanos open_delay{0};
  std::size_t opens_waiting = 0;
  std::size_t manager_opens = 0;
  hid::Access access = hid::Access::Granted;
  std::optional<hid::Access> access_after_request;
  std::size_t access_requests = 0;

  std::uint64_t add_receiver(Receiver r) {
    std::lock_guard g(mutex);
    auto id = next_receiver++;
    receivers.emplace(id, std::move(r));
    return id;
  }

  // A reference released while still open or scheduled stays so, as a leaked open would: the
  // inspectors then show the missing close instead of hiding it.
  void remove_receiver(std::uint64_t id) {
    std::lock_guard g(mutex);
    auto it = receivers.find(id);
    // Unknown ids are ignored.
    if (it == receivers.end()) return;
    if (it->second.open || it->second.scheduled) {
      // Dropping the callback is enough to stop deliveries, since can_receive requires one.
      it->second.callback.reset();
      return;
    }
    receivers.erase(it);
  }

  // Opens take their time on the process clock, so tests on manual time can outwait a caller.
  void wait_open_delay() {
    auto clk = clock();
    Instant deadline;
    {
      std::lock_guard g(mutex);
      // A zero or negative delay returns at once without counting as waiting.
      if (open_delay <= Nanos{0}) return;
      // The deadline is fixed before the open counts as waiting, so a test that saw it waiting
      // can move time without racing it.
      deadline = clk->now() + open_delay;
      ++opens_waiting;
    }
    clk->sleep_until(deadline);
    std::lock_guard g(mutex);
    --opens_waiting;
  }

  void set_callback(std::uint64_t id, hid::ValueCallback cb) {
    std::lock_guard g(mutex);
    // at() throws std::out_of_range for an unknown id.
    auto& r = receivers.at(id);
    r.callback = hid::shared_callback(std::move(cb));
  }

  void schedule(std::uint64_t id, const std::shared_ptr<RunLoop>& loop) {
    std::lock_guard g(mutex);
    auto& r = receivers.at(id);
    // Scheduling on another loop replaces the previous one; only the latest is kept.
    r.loop = loop;
    r.scheduled = true;
  }

  void unschedule(std::uint64_t id, const std::shared_ptr<RunLoop>& loop) {
    std::lock_guard g(mutex);
    auto& r = receivers.at(id);
    // A request naming a loop other than the current one is ignored.
    if (r.scheduled && r.loop.lock() == loop) {
      r.scheduled = false;
      r.loop.reset();
    }
  }

  std::size_t deliver(HidWorld::DeviceIndex device, const hid::Value& value);
};

namespace {

// What a device reference and a manager share: their receiver in the world, which holds their
// open state, callback and run loop.
template <class Interface>
class SimReceiver : public Interface {
 public:
  explicit SimReceiver(std::shared_ptr<HidWorld::State> state) : state_(std::move(state)) {}
  // The receiver entry survives if it is still open or scheduled; see remove_receiver.
  ~SimReceiver() override { state_->remove_receiver(id_); }

  void register_input_value_callback(hid::ValueCallback cb) override {
    state_->set_callback(id_, std::move(cb));
  }
  void schedule(const std::shared_ptr<RunLoop>& loop) override { state_->schedule(id_, loop); }
  void unschedule(const std::shared_ptr<RunLoop>& loop) override { state_->unschedule(id_, loop); }

 protected:
  // Called once by the maker, which holds the only reference yet.
  void enter(Receiver r) { id_ = state_->add_receiver(std::move(r)); }
  // With the world's lock held.
  Receiver& me() { return state_->receivers.at(id_); }

  const std::shared_ptr<HidWorld::State> state_;
  // Zero until enter runs; real ids start at 1.
  std::uint64_t id_ = 0;
};

class SimDevice final : public SimReceiver<hid::Device> {
 public:
  SimDevice(std::shared_ptr<HidWorld::State> state, HidWorld::DeviceIndex index)
      : SimReceiver(std::move(state)), index_(index) {}

  // Registration follows make_shared so the receiver can hold a weak pointer to this very object;
  // a device built directly by the constructor is never registered.
  static std::shared_ptr<SimDevice> make(const std::shared_ptr<HidWorld::State>& state,
                                         HidWorld::DeviceIndex index) {
    auto d = std::make_shared<SimDevice>(state, index);
    Receiver r;
    r.device = index;
    r.self_device = d;
    d->enter(std::move(r));
    return d;
  }

  // Read from the spec, so properties stay readable after the device is removed.
  std::optional<hid::Property> property(std::string_view key) const override {
    std::lock_guard g(state_->mutex);
    const auto& props = state_->devices.at(index_).spec.properties;
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    return it->second;
  }

  // Waits out the open delay before taking the lock, then checks presence, an injected failure,
  // then seizure elsewhere or by another of our references. Example: reference 3 opens with the
  // seize option, then reference 5 opens without it; 5 gets kExclusiveAccess until 3 closes, while
  // 3 itself may open again.
  hid::Return open(std::uint32_t options) override {
    state_->wait_open_delay();
    std::lock_guard g(state_->mutex);
    auto& d = state_->devices.at(index_);
    if (!d.present) return kNoDevice;
    if (d.open_failure != hid::kSuccess) return d.open_failure;
    bool seized_by_other = d.held_elsewhere || (d.seizer && *d.seizer != id_);
    if (seized_by_other) return hid::kExclusiveAccess;
    // Opening without the seize option leaves this reference's existing seizure in place.
    if (options & hid::kOptionsSeizeDevice) d.seizer = id_;
    me().open = true;
    ++d.opens;
    return hid::kSuccess;
  }

  hid::Return close(std::uint32_t) override {
    std::lock_guard g(state_->mutex);
    // A second close returns kNotOpen.
    if (!std::exchange(me().open, false)) return kNotOpen;
    auto& d = state_->devices.at(index_);
    // Closing the seizing reference frees the device for other references and managers.
    if (d.seizer == id_) d.seizer.reset();
    return hid::kSuccess;
  }

 private:
  HidWorld::DeviceIndex index_;
};

class SimManager final : public SimReceiver<hid::Manager> {
 public:
  using SimReceiver::SimReceiver;

  static std::shared_ptr<SimManager> make(const std::shared_ptr<HidWorld::State>& state) {
    auto m = std::make_shared<SimManager>(state);
    Receiver r;
    r.is_manager = true;
    r.self_manager = m;
    m->enter(std::move(r));
    return m;
  }

  void set_device_matching(const hid::Matching& matching) override {
    std::lock_guard g(state_->mutex);
    me().matching = matching;
  }

  // Returns nullopt when the test asks for it, otherwise a possibly empty list. Indices are
  // gathered under the lock and references made after it is released, because SimDevice::make
  // takes the same non-recursive lock through add_receiver.
  std::optional<std::vector<std::shared_ptr<hid::Device>>> copy_devices() override {
    std::vector<HidWorld::DeviceIndex> found;
    {
      std::lock_guard g(state_->mutex);
      if (state_->copy_gives_nothing) return std::nullopt;
      const auto& matching = me().matching;
      for (std::size_t i = 0; i < state_->devices.size(); ++i) {
        const auto& d = state_->devices[i];
        if (d.present && matches(matching, d.spec)) found.push_back(i);
      }
    }
    std::vector<std::shared_ptr<hid::Device>> out;
    // Each call makes new references, so two calls yield distinct receivers for one device.
    for (auto i : found) out.push_back(SimDevice::make(state_, i));
    return out;
  }

  // Managers are never refused for seizure; only an injected failure stops their open.
  hid::Return open(std::uint32_t) override {
    state_->wait_open_delay();
    std::lock_guard g(state_->mutex);
    if (state_->manager_open_failure != hid::kSuccess) return state_->manager_open_failure;
    me().open = true;
    ++state_->manager_opens;
    return hid::kSuccess;
  }

  hid::Return close(std::uint32_t) override {
    std::lock_guard g(state_->mutex);
    return std::exchange(me().open, false) ? hid::kSuccess : kNotOpen;
  }

  // The device reference a value from device is sent with.
  std::shared_ptr<SimDevice> sender(HidWorld::DeviceIndex device) {
    // Uses the manager's own mutex rather than the world's, since SimDevice::make takes the
    // world's lock. The first value from a device creates its reference and later values reuse it.
    std::lock_guard g(mutex_);
    auto& s = senders_[device];
    if (!s) s = SimDevice::make(state_, device);
    return s;
  }

 private:
  std::mutex mutex_;
  std::map<HidWorld::DeviceIndex, std::shared_ptr<SimDevice>> senders_;
};

}  // namespace

// Picks targets under the lock and posts outside it, returning the number of posts. An absent or
// held device gets nothing. While seized, only the seizing reference receives, even though
// matching managers are open; otherwise managers receive by matching and references by device
// index. Example: a seized device with its seizing reference and one matching manager, both able
// to receive, gives 1.
std::size_t HidWorld::State::deliver(HidWorld::DeviceIndex device, const hid::Value& value) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<RunLoop>>> targets;
  {
    std::lock_guard g(mutex);
    const auto& d = devices.at(device);
    if (!d.present || d.held_elsewhere) return 0;
    for (const auto& [id, r] : receivers) {
      if (!r.can_receive()) continue;
      bool wanted =
          d.seizer ? id == *d.seizer : (r.is_manager ? matches(r.matching, d.spec) : r.device == device);
      if (wanted) targets.emplace_back(id, r.loop.lock());
    }
  }
  std::weak_ptr<State> weak = weak_from_this();
  for (auto& [id, loop] : targets) {
    std::weak_ptr<RunLoop> weak_loop = loop;
    loop->post([weak, id = id, weak_loop, device, value] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<const hid::ValueCallback> cb;
      std::shared_ptr<hid::Device> sender;
      std::shared_ptr<SimManager> manager;
      {
        std::lock_guard g(self->mutex);
        auto it = self->receivers.find(id);
        // Checked again at delivery: the receiver may have closed, unscheduled or dropped its
        // callback since the value was queued. A value queued before a seizure stays valid.
        if (it == self->receivers.end() || !it->second.can_receive()) return;
        // A value stays tied to the loop it was posted to, so rescheduling onto another loop drops
        // values already queued.
        if (it->second.loop.lock() != weak_loop.lock()) return;
        cb = it->second.callback;
        if (it->second.is_manager) {
          manager = it->second.self_manager.lock();
        } else {
          sender = it->second.self_device.lock();
        }
      }
      // Called after the lock is released because it may create a device reference, which takes
      // that lock.
      if (manager) sender = manager->sender(device);
      if (!sender) return;
      (*cb)(hid::kSuccess, sender.get(), value);
    });
  }
  return targets.size();
}

// Sets only these five properties under fixed keys; usage page and usage keep HidDeviceSpec's
// defaults.
HidDeviceSpec keyboard_spec(std::string product, std::string transport, std::int64_t vendor,
                            std::int64_t product_id, std::int64_t location) {
  HidDeviceSpec spec;
  spec.properties["Product"] = std::move(product);
  spec.properties["Transport"] = std::move(transport);
  spec.properties["VendorID"] = hid::Number::integer(vendor);
  spec.properties["ProductID"] = hid::Number::integer(product_id);
  spec.properties["LocationID"] = hid::Number::integer(location);
  return spec;
}

HidWorld::HidWorld() : state_(std::make_shared<State>()) {}
HidWorld::~HidWorld() = default;

// Returns null when the test made managers unavailable; the lock is released before make, which
// takes it again.
std::shared_ptr<hid::Manager> HidWorld::create_manager() {
  {
    std::lock_guard g(state_->mutex);
    if (!state_->manager_available) return nullptr;
  }
  return SimManager::make(state_);
}

hid::Access HidWorld::check_access() { return load(state_->mutex, state_->access); }

// Each request is counted; a configured post-request access replaces the current one, and the
// answer is whether access is now granted.
bool HidWorld::request_access() {
  std::lock_guard g(state_->mutex);
  ++state_->access_requests;
  if (state_->access_after_request) state_->access = *state_->access_after_request;
  return state_->access == hid::Access::Granted;
}

// The index is the record's position in devices, which only grows here.
HidWorld::DeviceIndex HidWorld::add_device(HidDeviceSpec spec) {
  std::lock_guard g(state_->mutex);
  DeviceRecord record;
  record.spec = std::move(spec);
  state_->devices.push_back(std::move(record));
  return state_->devices.size() - 1;
}

// Marks the device absent, frees any seizure and closes every reference to it while leaving them
// scheduled; managers stay open, and the index is never reused.
void HidWorld::remove_device(DeviceIndex device) {
  std::lock_guard g(state_->mutex);
  auto& d = state_->devices.at(device);
  d.present = false;
  d.seizer.reset();
  for (auto& [id, r] : state_->receivers)
    if (!r.is_manager && r.device == device) r.open = false;
}

void HidWorld::set_manager_available(bool available) {
  store(state_->mutex, state_->manager_available, available);
}

void HidWorld::set_copy_devices_gives_nothing(bool nothing) {
  store(state_->mutex, state_->copy_gives_nothing, nothing);
}

void HidWorld::fail_open(DeviceIndex device, hid::Return code) {
  std::lock_guard g(state_->mutex);
  state_->devices.at(device).open_failure = code;
}

void HidWorld::fail_manager_open(hid::Return code) {
  store(state_->mutex, state_->manager_open_failure, code);
}

void HidWorld::hold_elsewhere(DeviceIndex device, bool held) {
  std::lock_guard g(state_->mutex);
  state_->devices.at(device).held_elsewhere = held;
}

void HidWorld::set_open_delay(Nanos delay) { store(state_->mutex, state_->open_delay, delay); }

void HidWorld::set_access(hid::Access access) { store(state_->mutex, state_->access, access); }

void HidWorld::set_access_after_request(hid::Access access) {
  store(state_->mutex, state_->access_after_request, access);
}

std::size_t HidWorld::inject(DeviceIndex device, std::uint32_t usage_page, std::uint32_t usage,
                             std::int64_t value) {
  return state_->deliver(device, hid::Value{hid::Element{usage_page, usage}, value});
}

std::size_t HidWorld::inject_without_element(DeviceIndex device, std::int64_t value) {
  return state_->deliver(device, hid::Value{std::nullopt, value});
}

// Counts open references to the device plus open managers whose matching accepts it, the latter
// only while it is present.
std::size_t HidWorld::open_count(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  const auto& d = state_->devices.at(device);
  std::size_t n = 0;
  for (const auto& [id, r] : state_->receivers) {
    if (!r.open) continue;
    if (r.is_manager ? (d.present && matches(r.matching, d.spec)) : r.device == device) ++n;
  }
  return n;
}

std::size_t HidWorld::opens_so_far(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  return state_->devices.at(device).opens;
}

bool HidWorld::is_seized(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  return state_->devices.at(device).seizer.has_value();
}

// Counts scheduled device references only; managers have their own counters.
std::size_t HidWorld::scheduled_count(DeviceIndex device) const {
  std::lock_guard g(state_->mutex);
  return std::count_if(state_->receivers.begin(), state_->receivers.end(), [&](const auto& e) {
    return !e.second.is_manager && e.second.device == device && e.second.scheduled;
  });
}

std::size_t HidWorld::managers_open() const {
  std::lock_guard g(state_->mutex);
  return std::count_if(state_->receivers.begin(), state_->receivers.end(),
                       [](const auto& e) { return e.second.is_manager && e.second.open; });
}

std::size_t HidWorld::managers_scheduled() const {
  std::lock_guard g(state_->mutex);
  return std::count_if(state_->receivers.begin(), state_->receivers.end(),
                       [](const auto& e) { return e.second.is_manager && e.second.scheduled; });
}

// A manager released while still open keeps its receiver entry but no longer counts here, because
// its handle is gone.
std::size_t HidWorld::managers_alive() const {
  std::lock_guard g(state_->mutex);
  return std::count_if(state_->receivers.begin(), state_->receivers.end(),
                       [](const auto& e) { return e.second.is_manager && !e.second.self_manager.expired(); });
}

std::size_t HidWorld::manager_opens_so_far() const { return load(state_->mutex, state_->manager_opens); }

std::size_t HidWorld::opens_waiting() const { return load(state_->mutex, state_->opens_waiting); }

std::size_t HidWorld::access_requests() const { return load(state_->mutex, state_->access_requests); }

}  // namespace platform::sim
