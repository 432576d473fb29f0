#pragma once
// A scripted keyboard event stream for tests. Injected events pass the enabled taps in the
// system's order (HID level before session level; head-inserted taps before older ones, appended
// ones after), each tap's callback running on the thread whose run loop holds its source, inside
// that loop's slices. An event no active tap swallowed reaches "the applications" (delivered()).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/events.hpp"

namespace platform::sim {

// What a test can see of one tap, alive or gone.
struct TapInfo {
  std::uint64_t id = 0;
  TapLocation location = TapLocation::Hid;
  TapPlacement placement = TapPlacement::HeadInsert;
  TapOptions options = TapOptions::Default;
  EventMask mask = 0;
  bool enabled = false;
  bool valid = true;        // not invalidated yet
  bool has_source = false;  // its run-loop source was created
  int times_enabled = 0;    // enable(true) calls
  int callbacks = 0;        // callback calls, notices included
};

class EventWorld final : public EventSystem, public std::enable_shared_from_this<EventWorld> {
 public:
  // Permissions; all false at start. request_listen_event_access grants listen access when
  // grant_listen_on_request is set.
  void set_trusted(bool on);
  void set_listen_access(bool on);
  void set_grant_listen_on_request(bool on);
  void set_secure_input(bool on);
  // Secure entry that only a thorough probe finds (a grab no one announces).
  void set_hidden_secure_input(bool on);
  // The depth of every secure-entry probe so far, in order.
  std::vector<SecureProbe> secure_probes() const;
  int trust_prompts() const;    // process_trusted_with_prompt(true) calls
  int listen_requests() const;  // request_listen_event_access calls

  // Tap switches. Taps are also refused without the permission they need: an active tap needs
  // Accessibility trust, a listen-only one listen access or trust.
  void refuse_taps(bool on);
  // What tap_refusal answers for taps of these options; nothing (the default) leaves the words
  // to the asker.
  void set_refusal_text(TapOptions options, std::optional<std::string> text);
  void fail_run_loop_sources(bool on);
  // create_tap first waits this long on platform::clock().
  void delay_creation(Nanos delay);
  // Called on the enabling thread right after a tap is enabled.
  void on_tap_enabled(std::function<void(const TapInfo&)> hook);
  int creations_waiting() const;  // create_tap calls inside their delay

  // The event stream.
  void inject(const TapEvent& event);
  void key_down(std::int64_t code, std::uint64_t flags = 0, bool repeat = false);
  void key_up(std::int64_t code, std::uint64_t flags = 0);
  void flags_changed(std::uint64_t flags);
  // A callback that takes longer than this on platform::clock() to answer has its event passed
  // on and its tap disabled, with the disabled-by-timeout notice to follow. Zero: no limit.
  void set_answer_limit(Nanos limit);
  // Disables the tap as the system does with a tap too slow to answer (or on user input) and
  // queues the matching notice for its callback; events it holds go on past it.
  void disable_tap(std::uint64_t id, EventType notice = EventType::TapDisabledByTimeout);

  // Waits (real time, generously) until every injected event was delivered or swallowed.
  bool wait_settled(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until pred (called under the world's lock with the tap list) holds.
  bool wait_until(const std::function<bool(const std::vector<TapInfo>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<TapEvent> delivered() const;
  std::vector<TapEvent> swallowed() const;
  std::vector<TapInfo> taps() const;
  std::size_t live_taps() const;

  // EventSystem
  std::unique_ptr<EventTap> create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                                       EventMask mask, TapCallback callback) override;
  bool process_trusted() override;
  bool process_trusted_with_prompt(bool prompt) override;
  bool preflight_listen_event_access() override;
  bool request_listen_event_access() override;
  bool secure_event_input_enabled(SecureProbe probe) override;
  std::optional<std::string> tap_refusal(TapOptions options) override;

  struct Record;  // one tap, shared by the world and the tap's handle

 private:
  friend class SimTap;
  struct Pending {
    TapEvent event;
    bool notice = false;
  };

  // Sends event to the first enabled tap after `after` (null: from the start) that wants it,
  // or delivers it. Called with mutex_ held.
  void route_locked(const TapEvent& event, const Record* after);
  // Sends the events a tap holds on past it; notices stay when keep_notices.
  void pass_on_locked(Record& record, bool keep_notices);
  // Switches a tap off: what it holds goes on past it, and notice waits for its callback.
  void disable_locked(Record& record, EventType notice);
  void perform(const std::shared_ptr<Record>& record);
  void invalidate(const std::shared_ptr<Record>& record);
  void set_enabled(const std::shared_ptr<Record>& record, bool on);
  std::shared_ptr<Source> make_source(const std::shared_ptr<Record>& record);
  std::vector<TapInfo> infos_locked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool trusted_ = false;
  bool listen_ = false;
  bool grant_listen_on_request_ = false;
  bool secure_input_ = false;
  bool hidden_secure_input_ = false;
  std::vector<SecureProbe> secure_probes_;
  int trust_prompts_ = 0;
  int listen_requests_ = 0;
  bool refuse_ = false;
  std::optional<std::string> refusal_text_[2];
  bool fail_sources_ = false;
  Nanos delay_{0};
  Nanos answer_limit_{0};
  int creations_waiting_ = 0;
  std::function<void(const TapInfo&)> enable_hook_;
  std::uint64_t next_id_ = 1;
  // The live taps in stream order, and every tap ever made.
  std::vector<std::shared_ptr<Record>> chain_;
  std::vector<std::shared_ptr<Record>> all_;
  std::size_t in_flight_ = 0;
  std::vector<TapEvent> delivered_;
  std::vector<TapEvent> swallowed_;
};

}  // namespace platform::sim
