/*
 * Models an event-tap service in memory for tests. create_tap admits a tap by the trust and
 * listen-access flags and splices its record into an ordered chain. inject routes each event to
 * the first valid, enabled tap whose mask matches, queueing it on that tap's record. The tap's
 * run-loop source drains the queue through perform, which calls the callback without the world's
 * lock and then forwards, replaces or swallows the event. in_flight_ counts events not yet
 * delivered or swallowed, so wait_settled can block until every injected event is finished; all
 * state sits behind mutex_, and changed_ wakes waiters after each change.
 */
#include "platform/sim/events.hpp"

#include <algorithm>

#include "locked.hpp"

namespace platform::sim {

// Per-tap state shared by the world's chain_ and all_ lists, the tap handle and any run-loop
// source's closure.
struct EventWorld::Record {
  TapInfo info;
  std::shared_ptr<TapCallback> callback;
  std::deque<Pending> queue;
  // Held weakly, so a dropped source simply stops being signalled.
  std::weak_ptr<Source> source;

  // Wakes the tap's source if one still exists; events queued before any source exists are
  // signalled by make_source instead.
  void signal() const {
    if (auto s = source.lock()) s->signal();
  }
};

// The handle the tap's creator holds.
class SimTap final : public EventTap {
 public:
  // Holding the world keeps it alive as long as the handle exists, so every forwarding call below
  // can reach it.
  SimTap(std::shared_ptr<EventWorld> world, std::shared_ptr<EventWorld::Record> record)
      : world_(std::move(world)), record_(std::move(record)) {}
  // An explicit invalidate() followed by destruction is harmless: the second invalidate returns
  // early because the record is no longer valid.
  ~SimTap() override { world_->invalidate(record_); }

  void enable(bool on) override { world_->set_enabled(record_, on); }
  bool enabled() const override {
    // Read under the world's lock because perform, disable_tap and set_enabled change this flag
    // while holding it.
    std::lock_guard g(world_->mutex_);
    return record_->info.enabled;
  }
  std::shared_ptr<Source> create_run_loop_source() override { return world_->make_source(record_); }
  void invalidate() override { world_->invalidate(record_); }

 private:
  std::shared_ptr<EventWorld> world_;
  std::shared_ptr<EventWorld::Record> record_;
};

void EventWorld::set_trusted(bool on) { store(mutex_, trusted_, on); }

void EventWorld::set_listen_access(bool on) { store(mutex_, listen_, on); }

void EventWorld::set_grant_listen_on_request(bool on) { store(mutex_, grant_listen_on_request_, on); }

void EventWorld::set_secure_input(bool on) { store(mutex_, secure_input_, on); }

int EventWorld::trust_prompts() const { return load(mutex_, trust_prompts_); }

int EventWorld::listen_requests() const { return load(mutex_, listen_requests_); }

void EventWorld::refuse_taps(bool on) { store(mutex_, refuse_, on); }

void EventWorld::set_refusal_text(TapOptions options, std::optional<std::string> text) {
  std::lock_guard g(mutex_);
  // Index 1 holds the text for listen-only taps and index 0 the text for every other option value.
  refusal_text_[options == TapOptions::ListenOnly ? 1 : 0] = std::move(text);
}

std::optional<std::string> EventWorld::tap_refusal(TapOptions options) {
  std::lock_guard g(mutex_);
  return refusal_text_[options == TapOptions::ListenOnly ? 1 : 0];
}

void EventWorld::fail_run_loop_sources(bool on) { store(mutex_, fail_sources_, on); }

void EventWorld::set_answer_limit(Nanos limit) { store(mutex_, answer_limit_, limit); }

void EventWorld::delay_creation(Nanos delay) { store(mutex_, delay_, delay); }

void EventWorld::on_tap_enabled(std::function<void(const TapInfo&)> hook) {
  store(mutex_, enable_hook_, std::move(hook));
}

int EventWorld::creations_waiting() const { return load(mutex_, creations_waiting_); }

bool EventWorld::process_trusted() { return load(mutex_, trusted_); }

// Counts a prompt only when asked to; the answer is the trust flag either way, so prompting never
// grants trust here.
bool EventWorld::process_trusted_with_prompt(bool prompt) {
  std::lock_guard g(mutex_);
  if (prompt) ++trust_prompts_;
  return trusted_;
}

bool EventWorld::preflight_listen_event_access() { return load(mutex_, listen_); }

// Every call is counted; access turns on only if granting on request was enabled, and then stays
// on until set_listen_access turns it off.
bool EventWorld::request_listen_event_access() {
  std::lock_guard g(mutex_);
  ++listen_requests_;
  if (grant_listen_on_request_) listen_ = true;
  return listen_;
}

// Records each probe in call order; the hidden flag is seen only by a Thorough probe, so any other
// probe reports just the plain flag.
bool EventWorld::secure_event_input_enabled(SecureProbe probe) {
  std::lock_guard g(mutex_);
  secure_probes_.push_back(probe);
  return secure_input_ || (probe == SecureProbe::Thorough && hidden_secure_input_);
}

void EventWorld::set_hidden_secure_input(bool on) { store(mutex_, hidden_secure_input_, on); }

std::vector<SecureProbe> EventWorld::secure_probes() const { return load(mutex_, secure_probes_); }

// Returns null when taps are refused or access is lacking: a Default tap needs trust, any other
// option value is admitted by listen access or trust. A positive delay sleeps on the process clock
// with the lock released, counted in creations_waiting_ so a test can observe it.
std::unique_ptr<EventTap> EventWorld::create_tap(TapLocation location, TapPlacement placement,
                                                 TapOptions options, EventMask mask, TapCallback callback) {
  std::unique_lock lk(mutex_);
  // The deadline is fixed before the wait is visible, so a test that sees the wait and then
  // moves the clock knows when creation ends.
  const auto clk = clock();
  const Instant deadline = clk->now() + delay_;
  if (delay_ > Nanos::zero()) {
    ++creations_waiting_;
    changed_.notify_all();
    lk.unlock();
    clk->sleep_until(deadline);
    lk.lock();
    --creations_waiting_;
  }
  // Access is judged after the delay, so flags a test changes while creation waits still decide
  // the outcome.
  const bool allowed = options == TapOptions::Default ? trusted_ : (listen_ || trusted_);
  if (refuse_ || !allowed) return nullptr;

  auto record = std::make_shared<Record>();
  record->info.id = next_id_++;
  record->info.location = location;
  record->info.placement = placement;
  record->info.options = options;
  record->info.mask = mask;
  record->info.enabled = true;
  record->callback = std::make_shared<TapCallback>(std::move(callback));

  // HID-level taps come before session-level ones; within a level, head-inserted taps go first.
  auto it = placement == TapPlacement::HeadInsert
                ? std::find_if(chain_.begin(), chain_.end(),
                               [&](const auto& r) { return r->info.location >= location; })
                : std::find_if(chain_.begin(), chain_.end(),
                               [&](const auto& r) { return r->info.location > location; });
  // Example, with HID ordered before session: given chain [HID a, session b], a head-inserted
  // session tap lands before b, while a tail-appended one goes after b.
  chain_.insert(it, record);
  // Kept in all_ as well, so taps() and wait_until still report the tap after it is invalidated,
  // with valid false.
  all_.push_back(record);
  changed_.notify_all();
  return std::make_unique<SimTap>(shared_from_this(), std::move(record));
}

// Caller holds mutex_. Searches from just past after, or from the head when after is null, for a
// valid, enabled tap whose mask has the event's type bit, and queues the event there, still in
// flight. If none takes it, or after is not in the chain, the event is delivered and in_flight_
// drops by one.
void EventWorld::route_locked(const TapEvent& event, const Record* after) {
  auto it = chain_.begin();
  if (after) {
    it = std::find_if(chain_.begin(), chain_.end(), [&](const auto& r) { return r.get() == after; });
    if (it != chain_.end()) ++it;
  }
  for (; it != chain_.end(); ++it) {
    Record& r = **it;
    if (r.info.valid && r.info.enabled && (r.info.mask & event_mask_bit(event.type))) {
      r.queue.push_back({event, false});
      r.signal();
      return;
    }
  }
  delivered_.push_back(event);
  --in_flight_;
  changed_.notify_all();
}

// Drains the tap's queue one entry at a time, releasing the lock around each callback so the
// callback can call into the world; it stops once the tap is invalidated, even with entries left.
void EventWorld::perform(const std::shared_ptr<Record>& record) {
  std::unique_lock lk(mutex_);
  while (record->info.valid && !record->queue.empty()) {
    Pending p = record->queue.front();
    record->queue.pop_front();
    ++record->info.callbacks;
    // Copying the callback pointer keeps it alive through the call even if invalidate moves it out
    // meanwhile; the limit and clock are fixed for this call too.
    auto callback = record->callback;
    const auto limit = answer_limit_;
    const auto clk = clock();
    const Instant began = clk->now();
    lk.unlock();
    std::optional<TapEvent> result = (*callback)(p.event);
    lk.lock();
    // Notices were never counted in in_flight_, so the callback's answer to them is ignored and
    // nothing is routed.
    if (p.notice) continue;
    // Example: limit 50 ms and a callback taking 80 ms on the clock; the original event, not the
    // callback's result, goes on past this tap, which is then disabled and sent a
    // TapDisabledByTimeout notice.
    if (limit > Nanos::zero() && clk->now() - began > limit && record->info.valid) {
      // Too slow: the system lets the event go on, switches the tap off and tells it later.
      route_locked(p.event, record.get());
      disable_locked(*record, EventType::TapDisabledByTimeout);
      continue;
    }
    // A listen-only tap cannot change or drop events, so its result is ignored and the original
    // continues.
    if (record->info.options == TapOptions::ListenOnly) {
      route_locked(p.event, record.get());
    } else if (result) {
      route_locked(*result, record.get());
    } else {
      // An empty result from an active tap swallows the event, ending its flight.
      swallowed_.push_back(p.event);
      --in_flight_;
      changed_.notify_all();
    }
  }
  changed_.notify_all();
}

// Caller holds mutex_. Sends each ordinary event queued on record on to the next eligible tap
// after it, in queue order; notices stay queued when keep_notices is set and are dropped
// otherwise. Swapping first lets kept notices go back onto the emptied queue while the loop walks
// the old entries.
void EventWorld::pass_on_locked(Record& record, bool keep_notices) {
  std::deque<Pending> held;
  held.swap(record.queue);
  for (auto& p : held) {
    if (!p.notice) {
      route_locked(p.event, &record);
    } else if (keep_notices) {
      record.queue.push_back(p);
    }
  }
}

// The notice is queued after the tap is disabled, and perform does not check enabled, so the
// callback still receives it when the source runs.
void EventWorld::disable_locked(Record& record, EventType notice) {
  record.info.enabled = false;
  pass_on_locked(record, true);
  record.queue.push_back({TapEvent{notice, 0, false, 0}, true});
  record.signal();
}

// Enabling counts in times_enabled and calls the test's hook with a snapshot of the info after the
// lock is released, so the hook may call into the world. Disabling passes queued events on but
// keeps notices. An invalidated tap ignores both.
void EventWorld::set_enabled(const std::shared_ptr<Record>& record, bool on) {
  std::function<void(const TapInfo&)> hook;
  TapInfo info;
  {
    std::lock_guard g(mutex_);
    if (!record->info.valid) return;
    record->info.enabled = on;
    if (on) {
      ++record->info.times_enabled;
      hook = enable_hook_;
      info = record->info;
    } else {
      pass_on_locked(*record, true);
    }
    changed_.notify_all();
  }
  if (hook) hook(info);
}

// Passes queued events on and drops pending notices; later calls return early.
void EventWorld::invalidate(const std::shared_ptr<Record>& record) {
  std::shared_ptr<TapCallback> callback;
  {
    std::lock_guard g(mutex_);
    if (!record->info.valid) return;
    record->info.valid = false;
    record->info.enabled = false;
    pass_on_locked(*record, false);
    callback = std::move(record->callback);
    changed_.notify_all();
  }
  // The callback's captures go here, outside the world's lock.
}

// Lets a test disable a tap by id with a chosen notice type; ids not in the chain or already
// invalid are ignored.
void EventWorld::disable_tap(std::uint64_t id, EventType notice) {
  std::lock_guard g(mutex_);
  auto it = std::find_if(chain_.begin(), chain_.end(), [&](const auto& r) { return r->info.id == id; });
  if (it == chain_.end() || !(*it)->info.valid) return;
  disable_locked(**it, notice);
  changed_.notify_all();
}

// The closure holds the world weakly, so a source outliving the world does nothing when run, but
// it holds the record strongly. A new source replaces the record's previous one and is signalled
// at once if events already wait.
std::shared_ptr<Source> EventWorld::make_source(const std::shared_ptr<Record>& record) {
  std::lock_guard g(mutex_);
  if (fail_sources_ || !record->info.valid) return nullptr;
  std::weak_ptr<EventWorld> world = weak_from_this();
  auto source = std::make_shared<Source>([world, record] {
    if (auto w = world.lock()) w->perform(record);
  });
  record->source = source;
  record->info.has_source = true;
  if (!record->queue.empty()) source->signal();
  changed_.notify_all();
  return source;
}

// Each injected event stays in flight until it is delivered or swallowed.
void EventWorld::inject(const TapEvent& event) {
  std::lock_guard g(mutex_);
  ++in_flight_;
  route_locked(event, nullptr);
}

void EventWorld::key_down(std::int64_t code, std::uint64_t flags, bool repeat) {
  inject({EventType::KeyDown, code, repeat, flags});
}

void EventWorld::key_up(std::int64_t code, std::uint64_t flags) {
  inject({EventType::KeyUp, code, false, flags});
}

void EventWorld::flags_changed(std::uint64_t flags) { inject({EventType::FlagsChanged, 0, false, flags}); }

// Returns false if events are still queued on taps when the timeout ends, for instance on a tap
// that has no source yet.
bool EventWorld::wait_settled(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, timeout, [&] { return in_flight_ == 0; });
}

bool EventWorld::wait_until(const std::function<bool(const std::vector<TapInfo>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  // pred runs with the world's lock held, once per wakeup of changed_.
  return changed_.wait_for(lk, timeout, [&] { return pred(infos_locked()); });
}

std::vector<TapInfo> EventWorld::infos_locked() const {
  std::vector<TapInfo> out;
  for (const auto& r : all_) out.push_back(r->info);
  return out;
}

std::vector<TapEvent> EventWorld::delivered() const { return load(mutex_, delivered_); }

std::vector<TapEvent> EventWorld::swallowed() const { return load(mutex_, swallowed_); }

std::vector<TapInfo> EventWorld::taps() const {
  std::lock_guard g(mutex_);
  return infos_locked();
}

std::size_t EventWorld::live_taps() const {
  std::lock_guard g(mutex_);
  // Counts records still valid, whether enabled or not.
  return std::count_if(all_.begin(), all_.end(), [](const auto& r) { return r->info.valid; });
}

}  // namespace platform::sim
