#include "keylock/helper/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "keylock/detect.hpp"
#include "keylock/helper/connection_writer.hpp"
#include "keylock/helper/deadlines.hpp"
#include "keylock/hid_keyboards.hpp"
#include "platform/clock.hpp"
#include "platform/expected.hpp"
#include "platform/hid.hpp"
#include "platform/login.hpp"
#include "platform/paths.hpp"
#include "platform/unix_socket.hpp"

namespace keylock::mac_helper {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 8 * 1024;
constexpr auto kAccessPoll = 1s;
constexpr auto kRestartDelay = 100ms;
constexpr auto kRefusedLockDelay = 200ms;
constexpr auto kAcceptBackoff = 100ms;
// What a connection that ends may still take to hand its last lines to a peer that reads.
constexpr auto kFlushLimit = 2s;
// How long a peer's unread input is read away before the socket closes, so that closing does not
// reset the connection under lines the peer has yet to read.
constexpr auto kDrainLimit = 1s;
constexpr int kDrainSliceMs = 20;
// The connection limit taken from the descriptor limit: each connection holds its socket and a
// duplicate, and a lock or watch opens devices; the rest is kept for the daemon itself.
constexpr std::size_t kMostConnections = 64;
constexpr std::size_t kDescriptorsPerConnection = 4;
constexpr std::size_t kReservedDescriptors = 32;

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Set by SIGTERM's handler (how systemd stops the daemon); the accept loop then stops the daemon.
// Lock-free atomics, so safe in the handler and between threads alike.
std::atomic<bool> g_terminate{false};
// The write end of the wake pipe of the daemon that owns the process, for the handler.
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// What the accept loop and the idle deadlines know of one connection. Under the daemon's
// state_mutex, but for fd.
struct Peer {
  explicit Peer(int socket) : fd(socket) {}
  const int fd;
  // When the peer last sent anything, or when its last lock or watch ended.
  platform::Instant last_heard{};
  // Holds the keyboard, or is being granted it.
  bool locked = false;
  bool watching = false;
  // Its close for silence, while it holds nothing.
  Deadlines::Id idle = 0;

  // A connection holding a lock or a watch is never closed for silence or to make room.
  bool holds() const { return locked || watching; }
};

// What every thread of one daemon shares. The daemon's threads: the accept loop (the caller of
// run_daemon), the deadline thread, one thread per connection served (with its writer's thread),
// the drainer of refused peers while there are any, and the seizure and watch workers. Each is
// owned here or by what it serves, and stopping the daemon joins them all.
struct Daemon {
  DaemonOptions options;
  // Some connection holds the keyboard; set by an atomic swap, cleared once the seizure has
  // been joined.
  std::atomic<bool> active{false};
  // Granting a lock and deciding to exit exclude each other, so an exit never frees a lock
  // granted just before it.
  std::mutex exit_mutex;

  std::mutex log_mutex;

  // Lock time limits, closes for silence, the exit timers and the access poll; and the releases
  // that must not run on the seizure thread they join.
  Deadlines deadlines;

  // Requested when the daemon stops: a seizure still waiting for held keys is called off.
  std::stop_source stop_source;

  // Lock order: a connection's slot, then state_mutex, then the deadlines' own.
  std::mutex state_mutex;
  std::condition_variable state_cv;
  bool stopping = false;
  int listener = -1;
  // Wakes the accept loop: a stop, SIGTERM, a connection thread to join.
  int wake_read = -1;
  int wake_write = -1;
  // The connections that may be ended from outside: closed for silence, made way.
  std::vector<std::shared_ptr<Peer>> connections;
  // Every connection being served, with its thread; a connection whose thread is done moves its
  // thread to ended for the accept loop to join.
  struct Served {
    std::shared_ptr<Peer> peer;
    std::thread thread;
  };
  std::vector<Served> served;
  std::vector<std::thread> ended;
  std::size_t max_connections = kMostConnections;
  // Refused connections whose input is read away until their peers end or time is up, all on
  // one thread, so that refused peers take neither a slot nor a thread of their own.
  struct Refused {
    int fd;
    platform::Instant deadline;
  };
  std::vector<Refused> refused;
  std::thread drainer;
  bool drainer_running = false;
  // Refused connections read away at once (each holds a descriptor); more are closed at once.
  std::size_t max_refused = kMostConnections / 2;

  // Under state_mutex, which keeps the pipe open.
  void wake() {
    if (wake_write < 0) return;
    const char byte = 1;
    // A full pipe wakes the loop as well.
    while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Runs task at when on the deadline thread; a task that throws is logged.
  Deadlines::Id after(platform::Instant when, std::function<void()> task) {
    return deadlines.at(when, [this, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        log(std::string("lumarel keyhelper: ") + e.what());
      }
    });
  }

  // Sets the peer's close for silence afresh from last_heard, or none while it holds something.
  // Under state_mutex.
  void arm_idle(const std::shared_ptr<Peer>& peer) {
    deadlines.cancel(std::exchange(peer->idle, 0));
    if (peer->holds() || stopping) return;
    peer->idle = after(peer->last_heard + options.idle_limit, [this, peer] { close_for_silence(peer); });
  }

  void heard(const std::shared_ptr<Peer>& peer) {
    std::lock_guard g(state_mutex);
    peer->last_heard = platform::clock()->now();
    arm_idle(peer);
  }

  // A lock or a watch starts or ends; the end of one starts the peer's idle time afresh.
  void hold(const std::shared_ptr<Peer>& peer, bool Peer::*what, bool held) {
    std::lock_guard g(state_mutex);
    peer.get()->*what = held;
    if (!held) peer->last_heard = platform::clock()->now();
    arm_idle(peer);
  }

  void close_for_silence(const std::shared_ptr<Peer>& peer) {
    std::lock_guard g(state_mutex);
    // Heard again after this deadline was taken up (it has a new one), or it holds something now.
    if (peer->holds() || platform::clock()->now() < peer->last_heard + options.idle_limit) return;
    if (std::find(connections.begin(), connections.end(), peer) == connections.end()) return;
    cut(peer);
  }

  // Ends a connection from outside: its own thread sees the end of its stream, writes what is
  // queued for the peer and closes. Under state_mutex.
  void cut(const std::shared_ptr<Peer>& peer) {
    ::shutdown(peer->fd, SHUT_RD);
    deadlines.cancel(std::exchange(peer->idle, 0));
    std::erase(connections, peer);
  }

  // At the limit, the connection silent longest without a lock or a watch makes way. False when
  // every one holds something. Under state_mutex.
  bool make_room() {
    std::shared_ptr<Peer> quietest;
    for (const auto& peer : connections) {
      if (peer->holds()) continue;
      if (!quietest || peer->last_heard < quietest->last_heard) quietest = peer;
    }
    if (!quietest) return false;
    cut(quietest);
    return true;
  }

  void log(std::string_view line) {
    std::lock_guard g(log_mutex);
    if (options.log) {
      options.log(line);
      return;
    }
    std::string text(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  void exit_process(int status) {
    if (options.exit_process) {
      options.exit_process(status);
      return;
    }
    std::fflush(stderr);
    ::_exit(status);
  }

  // Exits with status 0 unless a lock is held at this moment; a held lock keeps the daemon.
  void exit_when_idle(std::string_view line) {
    std::lock_guard g(exit_mutex);
    if (active.load()) return;
    {
      // An in-process daemon that was stopped has nothing left to exit.
      std::lock_guard s(state_mutex);
      if (stopping) return;
    }
    if (!line.empty()) log(line);
    exit_process(0);
  }

  // An exit timer; it exits only when no lock is held by then.
  void exit_at(platform::Instant when) {
    after(when, [this] { exit_when_idle({}); });
  }

  // The daemon cannot go on without its threads.
  [[noreturn]] void fatal_thread(const std::system_error& e) {
    log(std::string("lumarel keyhelper: could not start a thread: ") + e.what());
    exit_process(1);
    std::abort();
  }

  std::thread start_thread(std::string name, std::function<void()> body) {
    try {
      return platform::spawn_named(std::move(name), std::move(body));
    } catch (const std::system_error& e) {
      fatal_thread(e);
    }
  }
};

ListenAccess check_access() {
  switch (mac_hid::check_access()) {
    case platform::hid::Access::Granted:
      return ListenAccess::Granted;
    case platform::hid::Access::Denied:
      return ListenAccess::Denied;
    case platform::hid::Access::Unknown:
      break;
  }
  return ListenAccess::Unknown;
}

// The one lock of the daemon, kept in the slot of the connection that holds it.
class Active {
 public:
  Active(std::shared_ptr<Daemon> daemon, std::shared_ptr<Peer> peer, mac_hid::HidLock lock)
      : daemon_(std::move(daemon)), peer_(std::move(peer)), lock_(std::move(lock)) {}
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
  ~Active() {
    daemon_->deadlines.cancel(time_limit_);
    // Join the seizure first: until the keyboard is really let go, a new lock would find it
    // still seized.
    lock_.reset();
    daemon_->active.store(false);
    daemon_->hold(peer_, &Peer::locked, false);
  }

  void set_time_limit(Deadlines::Id id) { time_limit_ = id; }

 private:
  std::shared_ptr<Daemon> daemon_;
  std::shared_ptr<Peer> peer_;
  std::optional<mac_hid::HidLock> lock_;
  Deadlines::Id time_limit_ = 0;
};

struct Slot {
  std::mutex mutex;
  std::unique_ptr<Active> active;
  // Counts the locks stored here, so that a release meant for one lock never ends a later one.
  std::uint64_t serial = 0;

  // Takes the lock out; the caller drops it, still holding the mutex.
  std::unique_ptr<Active> take() { return std::move(active); }
};

void send(ConnectionWriter& writer, const Json& message) { writer.reply(write_message(message)); }

// Ends lock number serial of the slot, if it still holds it, and reports why. Runs on the deadline
// thread: the escape chord comes on the very seizure thread that the release joins.
void release(Slot& slot, ConnectionWriter& writer, std::uint64_t serial, std::string_view reason) {
  std::unique_lock lk(slot.mutex);
  if (!slot.active || slot.serial != serial) return;
  std::unique_ptr<Active> held = slot.take();
  held.reset();
  lk.unlock();
  writer.event(write_message(released_event(reason)));
}

// One accepted connection.
class Connection {
 public:
  Connection(std::shared_ptr<Daemon> daemon, std::shared_ptr<Peer> peer,
             std::shared_ptr<ConnectionWriter> writer)
      : daemon_(std::move(daemon)),
        peer_(std::move(peer)),
        fd_(peer_->fd),
        writer_(std::move(writer)),
        slot_(std::make_shared<Slot>()) {}

  // Reads requests until the stream ends; the error that ended it otherwise.
  platform::Expected<void, std::string> run() {
    LineReader reader(MAX_REQUEST_LINE);
    std::string chunk(kReadChunk, '\0');
    std::string line;
    for (;;) {
      ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::unexpected(error_text(errno));
      if (n == 0) {
        // A last request without its line feed is still answered.
        auto status = reader.finish(line);
        if (status == LineReader::Status::Line) handle(line);
        if (status == LineReader::Status::Line || status == LineReader::Status::NeedMore) return {};
        return platform::unexpected(framing_error(status));
      }
      daemon_->heard(peer_);
      reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      for (;;) {
        auto status = reader.next(line);
        if (status == LineReader::Status::NeedMore) break;
        if (status != LineReader::Status::Line) return platform::unexpected(framing_error(status));
        handle(line);
      }
    }
  }

  // Releases the keyboard and stops the watch of a connection that ended.
  void end() {
    {
      std::lock_guard g(slot_->mutex);
      std::unique_ptr<Active> held = slot_->take();
    }
    watch_.reset();
  }

 private:
  static std::string framing_error(LineReader::Status status) {
    return status == LineReader::Status::TooLong ? "request line too long"
                                                 : "stream did not contain valid UTF-8";
  }

  void handle(const std::string& line) {
    auto parsed = parse_request(line);
    if (auto* error = std::get_if<RequestError>(&parsed)) {
      send(*writer_, request_error_reply(*error));
      return;
    }
    const Request& request = std::get<Request>(parsed);
    switch (request.command) {
      case Request::Command::Status:
        send(*writer_, status_reply(check_access(), mac_hid::keyboards()));
        break;
      case Request::Command::Lock:
        lock(request.devices);
        break;
      case Request::Command::Unlock:
        unlock();
        break;
      case Request::Command::Watch:
        watch();
        break;
      case Request::Command::Restart:
        restart();
        break;
    }
  }

  void lock(const std::vector<std::string>& ids) {
    if (check_access() != ListenAccess::Granted) {
      auto exit_at = platform::clock()->now() + kRefusedLockDelay;
      send(*writer_, refusal("permission", PERMISSION_LOCK_TEXT));
      // A fresh daemon reads the permission anew; a held lock keeps this one.
      if (!daemon_->active.load()) daemon_->exit_at(exit_at);
      return;
    }
    {
      std::lock_guard g(daemon_->exit_mutex);
      if (daemon_->active.exchange(true)) {
        send(*writer_, refusal("busy", BUSY_LOCK_TEXT));
        return;
      }
      daemon_->hold(peer_, &Peer::locked, true);
    }
    // The slot stays locked until the reply is out, so that a release started by an early
    // escape chord finds the new lock and reports it after "locked".
    std::lock_guard slot_guard(slot_->mutex);
    const std::uint64_t serial = slot_->serial + 1;
    writer_->close_gate();
    auto callback = std::make_shared<const EventCallback>(
        [daemon = daemon_.get(), slot = slot_, writer = writer_, serial](const Event& event) {
          if (event.kind == Event::Kind::Key) {
            writer->event(key_event_line(event.label));
            return;
          }
          writer->event(write_message(escape_event()));
          daemon->after(platform::clock()->now(),
                        [slot, writer, serial] { release(*slot, *writer, serial, REASON_ESCAPE); });
        });
    Result<mac_hid::HidLock> seized = mac_hid::seize(ids, callback, daemon_->stop_source.get_token());
    if (!seized) {
      daemon_->active.store(false);
      daemon_->hold(peer_, &Peer::locked, false);
      writer_->open_gate(false);
      send(*writer_, failure_reply(seized.error()));
      return;
    }
    // The slot is empty here: a held lock would have made the swap above fail.
    slot_->serial = serial;
    slot_->active = std::make_unique<Active>(daemon_, peer_, std::move(*seized));
    // The limit counts from the reply, taken just before it goes out.
    auto deadline = platform::clock()->now() + daemon_->options.time_limit;
    send(*writer_, event_reply("locked"));
    writer_->open_gate(true);
    slot_->active->set_time_limit(daemon_->after(deadline, [slot = slot_, writer = writer_, serial] {
      release(*slot, *writer, serial, REASON_TIME_LIMIT);
    }));
  }

  void unlock() {
    bool had;
    {
      std::lock_guard g(slot_->mutex);
      std::unique_ptr<Active> held = slot_->take();
      had = held != nullptr;
    }
    send(*writer_, event_reply(had ? "released" : "idle"));
  }

  void watch() {
    if (watch_) {
      send(*writer_, event_reply("watching"));
      return;
    }
    if (check_access() != ListenAccess::Granted) {
      send(*writer_, refusal("permission", PERMISSION_WATCH_TEXT));
      return;
    }
    // Starting counts as holding: the connection is busy, not idle.
    daemon_->hold(peer_, &Peer::watching, true);
    struct Detection {
      std::mutex mutex;
      detect::Detector detector;
    };
    auto detection = std::make_shared<Detection>();
    auto callback = std::make_shared<const mac_hid::EdgeCallback>(
        [detection, writer = writer_](detect::Edge edge, std::uint32_t key) {
          bool cleaning;
          {
            std::lock_guard g(detection->mutex);
            cleaning = detection->detector.push(platform::clock()->now(), edge, key);
          }
          if (cleaning) writer->event(write_message(cleaning_event()));
        });
    Result<mac_hid::HidWatch> started = mac_hid::watch(callback);
    if (!started) {
      daemon_->hold(peer_, &Peer::watching, false);
      send(*writer_, failure_reply(started.error()));
      return;
    }
    watch_.emplace(std::move(*started));
    send(*writer_, event_reply("watching"));
  }

  void restart() {
    if (daemon_->active.load()) {
      send(*writer_, refusal("busy", BUSY_RESTART_TEXT));
      return;
    }
    auto exit_at = platform::clock()->now() + kRestartDelay;
    send(*writer_, ok_reply());
    daemon_->log("lumarel keyhelper: restart requested");
    daemon_->exit_at(exit_at);
  }

  std::shared_ptr<Daemon> daemon_;
  std::shared_ptr<Peer> peer_;
  int fd_;
  std::shared_ptr<ConnectionWriter> writer_;
  std::shared_ptr<Slot> slot_;
  std::optional<mac_hid::HidWatch> watch_;
};

// Root, or the user logged in at the screen; anyone else learns nothing but the refusal.
bool peer_allowed(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  if (cred.uid == 0) return true;
  const auto user = platform::login::logged_in_user();
  return user && cred.uid == *user;
}

// Reads away what the peer still sends, until it ends its stream or the deadline passes, so that
// closing does not reset the connection under lines the peer has yet to read.
void drain_input(int fd, platform::Instant deadline) {
  auto clk = platform::clock();
  char sink[4096];
  while (clk->now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kDrainSliceMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// The refusal is the only line a refused peer gets; it fits an empty socket buffer whole.
void refuse(int fd) {
  std::string text = write_message(forbidden_reply());
  while (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

// Serves one admitted connection until it ends; the caller closes its socket.
platform::Expected<void, std::string> serve(const std::shared_ptr<Daemon>& daemon,
                                            const std::shared_ptr<Peer>& peer) {
  const int fd = peer->fd;
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return platform::unexpected(error_text(errno));
  auto writer = std::make_shared<ConnectionWriter>(dup, daemon->options.max_queued_bytes);
  try {
    writer->start();
  } catch (const std::system_error& e) {
    daemon->fatal_thread(e);
  }
  Connection connection(daemon, peer, writer);
  auto result = connection.run();
  connection.end();
  // A release on the deadline thread may hold the writer a moment longer; the peer gets what is
  // queued, then the end of the stream.
  writer->finish(platform::clock()->now() + kFlushLimit);
  drain_input(fd, platform::clock()->now() + kDrainLimit);
  if (writer->overflowed()) return platform::unexpected(std::string("the client stopped reading"));
  return result;
}

// Reads away what refused peers still send, so that closing does not reset their connections
// under the refusal they have yet to read; each socket closes when its peer ends its stream or
// its time is up. Runs while there are any.
void drain_refused(Daemon& daemon) {
  auto clk = platform::clock();
  std::vector<pollfd> polled;
  char sink[4096];
  for (;;) {
    {
      std::lock_guard g(daemon.state_mutex);
      const auto now = clk->now();
      std::erase_if(daemon.refused, [&](const Daemon::Refused& r) {
        const bool done = daemon.stopping || r.deadline <= now ||
                          std::any_of(polled.begin(), polled.end(), [&](const pollfd& p) {
                            return p.fd == r.fd && p.events == 0;  // marked ended below
                          });
        if (done) ::close(r.fd);
        return done;
      });
      if (daemon.refused.empty()) {
        daemon.drainer_running = false;
        return;
      }
      polled.clear();
      for (const auto& r : daemon.refused) polled.push_back(pollfd{r.fd, POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), kDrainSliceMs) < 0 && errno != EINTR) polled.clear();
    for (auto& p : polled) {
      if (p.revents == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) p.events = 0;  // ended: closed on the next turn
        break;
      }
    }
  }
}

// A peer the rule refuses gets its refusal at once and is read away on the drainer's thread;
// past max_refused waiting at once, the newest are closed without waiting.
void refuse_peer(Daemon& daemon, int fd) {
  refuse(fd);
  ::shutdown(fd, SHUT_WR);
  std::thread finished;
  {
    std::lock_guard g(daemon.state_mutex);
    if (daemon.stopping || daemon.refused.size() >= daemon.max_refused) {
      ::close(fd);
      return;
    }
    daemon.refused.push_back({fd, platform::clock()->now() + kDrainLimit});
    if (daemon.drainer_running) return;
    daemon.drainer_running = true;
    // The drainer before it has seen the list empty and is ending.
    finished = std::move(daemon.drainer);
    daemon.drainer = daemon.start_thread("keyhelper-drain", [&daemon] { drain_refused(daemon); });
  }
  if (finished.joinable()) finished.join();
}

// Until Input Monitoring is granted, checks it once a second; once it is (and no lock is held),
// exits so that a daemon with the access in force takes over.
void poll_access(Daemon& daemon) {
  daemon.after(platform::clock()->now() + kAccessPoll, [&daemon] {
    // Granted while a lock is held: wait for the lock to end rather than free it.
    if (check_access() == ListenAccess::Granted && !daemon.active.load()) {
      daemon.exit_when_idle("lumarel keyhelper: Input Monitoring granted, restarting");
    }
    poll_access(daemon);
  });
}

int bind_listener(const std::string& path, std::string& error) {
  auto listener = platform::listen_unix(path, SOMAXCONN);
  if (!listener) {
    error = listener.error();
    return -1;
  }
  return listener->release();
}

std::size_t connection_limit(std::size_t configured) {
  if (configured != 0) return configured;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMostConnections;
  const std::size_t descriptors = files.rlim_cur;
  if (descriptors <= kReservedDescriptors + kDescriptorsPerConnection) return 1;
  return std::min(kMostConnections, (descriptors - kReservedDescriptors) / kDescriptorsPerConnection);
}

// Makes room for one more connection, under state_mutex held by lk. Connections that were cut
// still hold their descriptors until their threads end (which may take up to kFlushLimit for a
// peer that does not read), so the count is of threads serving. False when every connection
// holds a lock or a watch, or the daemon stops.
bool admit(Daemon& daemon, std::unique_lock<std::mutex>& lk) {
  auto clk = platform::clock();
  while (daemon.served.size() >= daemon.max_connections) {
    if (daemon.stopping || g_terminate.load()) return false;
    // Cut one only when none is winding down already.
    if (daemon.served.size() == daemon.connections.size() && !daemon.make_room()) return false;
    // The wake pipe: a connection thread that is done, a stop, and SIGTERM's handler, which can
    // write to it but cannot wake a condition variable.
    lk.unlock();
    pollfd wake{daemon.wake_read, POLLIN, 0};
    clk->poll_until(&wake, 1, clk->now() + kFlushLimit);
    char sink[64];
    while (::read(daemon.wake_read, sink, sizeof sink) > 0) {
    }
    lk.lock();
  }
  return !daemon.stopping && !g_terminate.load();
}

// Serves one admitted connection on a thread of its own, which the accept loop joins once it
// is done.
void start_serving(const std::shared_ptr<Daemon>& daemon, int fd) {
  auto peer = std::make_shared<Peer>(fd);
  std::lock_guard g(daemon->state_mutex);
  peer->last_heard = platform::clock()->now();
  daemon->connections.push_back(peer);
  daemon->arm_idle(peer);
  // Stored before the thread can look for it: its end takes state_mutex first.
  daemon->served.push_back({peer, daemon->start_thread("keyhelper-conn", [daemon, peer] {
                              auto result = serve(daemon, peer);
                              if (!result)
                                daemon->log("lumarel keyhelper: connection ended: " + result.error());
                              std::lock_guard g(daemon->state_mutex);
                              daemon->deadlines.cancel(std::exchange(peer->idle, 0));
                              std::erase(daemon->connections, peer);
                              ::close(peer->fd);
                              auto self =
                                  std::find_if(daemon->served.begin(), daemon->served.end(),
                                               [&](const Daemon::Served& s) { return s.peer == peer; });
                              daemon->ended.push_back(std::move(self->thread));
                              daemon->served.erase(self);
                              daemon->state_cv.notify_all();
                              daemon->wake();
                            })});
}

// Joins the threads of connections that are done.
void join_ended(Daemon& daemon) {
  std::vector<std::thread> ended;
  {
    std::lock_guard g(daemon.state_mutex);
    ended.swap(daemon.ended);
  }
  for (auto& thread : ended) thread.join();
}

void accept_one(const std::shared_ptr<Daemon>& daemon) {
  int fd = ::accept4(daemon->listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return;
    // Out of descriptors, say: wait a little (a stop still wakes the wait) rather than spin.
    pollfd wake{daemon->wake_read, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(kAcceptBackoff.count()));
    return;
  }
  if (!peer_allowed(fd)) {
    // Before the peer takes a slot or a thread: refused peers never hold up the user's.
    refuse_peer(*daemon, fd);
    return;
  }
  std::unique_lock lk(daemon->state_mutex);
  if (!admit(*daemon, lk)) {
    // Every connection holds a lock or a watch, or the daemon stops: the newcomer is not served.
    ::close(fd);
    return;
  }
  lk.unlock();
  start_serving(daemon, fd);
}

bool stop_requested(Daemon& daemon) {
  if (g_terminate.load()) return true;
  std::lock_guard g(daemon.state_mutex);
  return daemon.stopping;
}

// Accepts connections and joins those that are done, until the daemon is told to stop.
void accept_loop(const std::shared_ptr<Daemon>& daemon) {
  pollfd polled[2] = {{daemon->listener, POLLIN, 0}, {daemon->wake_read, POLLIN, 0}};
  char sink[64];
  for (;;) {
    join_ended(*daemon);
    if (stop_requested(*daemon)) return;
    if (::poll(polled, 2, -1) < 0) {
      if (errno != EINTR) ::poll(nullptr, 0, static_cast<int>(kAcceptBackoff.count()));
      continue;
    }
    if (polled[1].revents != 0) {
      while (::read(daemon->wake_read, sink, sizeof sink) > 0) {
      }
    }
    if (polled[0].revents != 0 && !stop_requested(*daemon)) accept_one(daemon);
  }
}

// Ends every connection (releasing its lock and stopping its watch) and joins every thread the
// daemon started.
void stop_daemon(Daemon& daemon) {
  daemon.stop_source.request_stop();
  {
    std::lock_guard g(daemon.state_mutex);
    daemon.stopping = true;
    ::shutdown(daemon.listener, SHUT_RDWR);
    for (const auto& s : daemon.served) ::shutdown(s.peer->fd, SHUT_RDWR);
    daemon.state_cv.notify_all();
  }
  {
    std::unique_lock lk(daemon.state_mutex);
    daemon.state_cv.wait(lk, [&] { return daemon.served.empty(); });
  }
  join_ended(daemon);
  std::thread drainer;
  {
    std::lock_guard g(daemon.state_mutex);
    drainer = std::move(daemon.drainer);
  }
  if (drainer.joinable()) drainer.join();
  daemon.deadlines.stop();
}

// The socket this process bound, for the stop on SIGTERM, which removes it unless another
// daemon has bound one at the path since.
struct BoundSocket {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

void on_terminate(int) {
  const int saved = errno;
  g_terminate.store(true);
  const char byte = 1;
  if (const int fd = g_wake_fd.load(); fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

std::optional<BoundSocket> stop_on_terminate(const std::string& path, int wake_fd) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  g_terminate.store(false);
  g_wake_fd.store(wake_fd);
  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  return BoundSocket{path, st.st_dev, st.st_ino};
}

void remove_socket(const BoundSocket& bound) {
  struct stat st {};
  if (::lstat(bound.path.c_str(), &st) == 0 && st.st_dev == bound.dev && st.st_ino == bound.ino)
    ::unlink(bound.path.c_str());
}

}  // namespace

int run_daemon() { return run_daemon(DaemonOptions{}); }

int run_daemon(DaemonOptions options) {
  auto daemon = std::make_shared<Daemon>();
  daemon->options = std::move(options);
  if (::geteuid() != 0) {
    daemon->log("lumarel keyhelper: must run as root");
    return 1;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    daemon->fatal_thread(std::system_error(errno, std::generic_category(), "wake pipe"));
  }
  daemon->wake_read = wake[0];
  daemon->wake_write = wake[1];
  try {
    daemon->deadlines.start("keyhelper-time");
  } catch (const std::system_error& e) {
    daemon->fatal_thread(e);
  }
  auto close_all = [&] {
    daemon->deadlines.stop();
    std::lock_guard g(daemon->state_mutex);
    if (daemon->listener >= 0) ::close(std::exchange(daemon->listener, -1));
    ::close(std::exchange(daemon->wake_read, -1));
    ::close(std::exchange(daemon->wake_write, -1));
  };
  if (check_access() != ListenAccess::Granted) poll_access(*daemon);

  const std::string path = platform::paths()->socket;
  ::unlink(path.c_str());
  std::string error;
  int listener = bind_listener(path, error);
  if (listener < 0) {
    daemon->log("lumarel keyhelper: bind " + path + ": " + error);
    {
      std::lock_guard g(daemon->state_mutex);
      daemon->stopping = true;
    }
    close_all();
    return 1;
  }
  ::chmod(path.c_str(), 0666);
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  daemon->listener = listener;
  daemon->max_connections = connection_limit(daemon->options.max_connections);
  daemon->max_refused = std::max<std::size_t>(1, daemon->max_connections / 2);
  // A daemon that owns its process stops on SIGTERM; one run inside a test's process leaves its
  // signals alone and is stopped through on_listening.
  std::optional<BoundSocket> bound;
  if (!daemon->options.on_listening) bound = stop_on_terminate(path, daemon->wake_write);
  daemon->log("lumarel keyhelper v" + std::to_string(HELPER_VERSION) + " listening on " + path);

  if (daemon->options.on_listening) {
    daemon->options.on_listening([weak = std::weak_ptr<Daemon>(daemon)] {
      auto daemon = weak.lock();
      if (!daemon) return;
      std::lock_guard g(daemon->state_mutex);
      daemon->stopping = true;
      daemon->state_cv.notify_all();
      daemon->wake();
    });
  }
  accept_loop(daemon);

  // Stopped: by SIGTERM, or an in-process daemon by its stop function.
  if (bound) remove_socket(*bound);
  stop_daemon(*daemon);
  if (bound) {
    ::signal(SIGTERM, SIG_DFL);
    g_wake_fd.store(-1);
    // The signal was this daemon's: a daemon started after it in the process starts afresh.
    g_terminate.store(false);
  }
  close_all();
  return 0;
}

}  // namespace keylock::mac_helper
