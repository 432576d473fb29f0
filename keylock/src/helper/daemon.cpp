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
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "keylock/detect.hpp"
#include "keylock/helper/connection_writer.hpp"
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

std::int64_t ticks(platform::Instant t) { return t.time_since_epoch().count(); }

// What the accept loop and the idle reaper know of one connection.
struct Peer {
  Peer(int socket, platform::Instant now) : fd(socket), last_heard(ticks(now)) {}
  const int fd;
  // When the peer last sent anything.
  std::atomic<std::int64_t> last_heard;
  // Holds the keyboard, or is being granted it.
  std::atomic<bool> locked{false};
  std::atomic<bool> watching{false};

  void heard() { last_heard.store(ticks(platform::clock()->now())); }
  // A connection holding a lock or a watch is never closed for silence or to make room.
  bool holds() const { return locked.load() || watching.load(); }
};

// What every thread of one daemon shares.
struct Daemon : std::enable_shared_from_this<Daemon> {
  DaemonOptions options;
  // Some connection holds the keyboard; set by an atomic swap, cleared once the seizure has
  // been joined.
  std::atomic<bool> active{false};
  // One more for every granted lock; a time limit releases only the lock it was started for.
  std::atomic<std::uint64_t> generation{0};
  // Granting a lock and deciding to exit exclude each other, so an exit never frees a lock
  // granted just before it.
  std::mutex exit_mutex;

  std::mutex log_mutex;

  // Stopping an in-process daemon: the listener, the live connections and the access poller.
  std::mutex state_mutex;
  std::condition_variable state_cv;
  bool stopping = false;
  int listener = -1;
  // The connections that may be ended from outside: stopped, closed for silence, made way.
  std::vector<std::shared_ptr<Peer>> connections;
  std::size_t serving = 0;
  std::size_t max_connections = kMostConnections;
  // Refused connections whose input is read away until their peers end or time is up, all on
  // one thread, so that refused peers take neither a slot nor a thread of their own.
  struct Refused {
    int fd;
    platform::Instant deadline;
  };
  std::vector<Refused> refused;
  bool drainer_running = false;
  // Refused connections read away at once (each holds a descriptor); more are closed at once.
  std::size_t max_refused = kMostConnections / 2;

  // Ends a connection from outside; its own thread sees the end of its stream. Under state_mutex.
  void cut(const std::shared_ptr<Peer>& peer) {
    ::shutdown(peer->fd, SHUT_RDWR);
    std::erase(connections, peer);
  }

  // At the limit, the connection silent longest without a lock or a watch makes way. False when
  // every one holds something. Under state_mutex.
  bool make_room() {
    std::shared_ptr<Peer> quietest;
    for (const auto& peer : connections) {
      if (peer->holds()) continue;
      if (!quietest || peer->last_heard.load() < quietest->last_heard.load()) quietest = peer;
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
  void exit_at(platform::Instant when);

  // The daemon cannot go on without its threads.
  void fatal_thread(const std::system_error& e) {
    log(std::string("lumarel keyhelper: could not start a thread: ") + e.what());
    exit_process(1);
    std::abort();
  }

  void spawn(std::function<void()> body) {
    try {
      std::thread([body = std::move(body)] {
        try {
          body();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "lumarel keyhelper: %s\n", e.what());
        }
      }).detach();
    } catch (const std::system_error& e) {
      fatal_thread(e);
    }
  }
};

void Daemon::exit_at(platform::Instant when) {
  spawn([daemon = shared_from_this(), when] {
    platform::clock()->sleep_until(when);
    daemon->exit_when_idle({});
  });
}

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

// Wakes a time-limit thread early when its lock ends some other way, so that no thread lingers
// holding the connection for the rest of the limit.
struct TimerToken {
  std::mutex mutex;
  std::condition_variable cv;
  bool cancelled = false;

  void cancel() {
    {
      std::lock_guard g(mutex);
      cancelled = true;
    }
    cv.notify_all();
  }
};

// The one lock of the daemon, kept in the slot of the connection that holds it.
class Active {
 public:
  Active(std::shared_ptr<Daemon> daemon, std::shared_ptr<Peer> peer, mac_hid::HidLock lock,
         std::shared_ptr<TimerToken> timer)
      : daemon_(std::move(daemon)),
        peer_(std::move(peer)),
        lock_(std::move(lock)),
        timer_(std::move(timer)) {}
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
  ~Active() {
    timer_->cancel();
    // Join the seizure first: until the keyboard is really let go, a new lock would find it
    // still seized.
    lock_.reset();
    daemon_->active.store(false);
    peer_->locked.store(false);
  }

 private:
  std::shared_ptr<Daemon> daemon_;
  std::shared_ptr<Peer> peer_;
  std::optional<mac_hid::HidLock> lock_;
  std::shared_ptr<TimerToken> timer_;
};

struct Slot {
  std::mutex mutex;
  std::unique_ptr<Active> active;

  // Takes the lock out; the caller drops it, still holding the mutex.
  std::unique_ptr<Active> take() { return std::move(active); }
};

void send(ConnectionWriter& writer, const Json& message) { writer.reply(write_message(message)); }

// Releases the lock held in slot on a thread of its own (the caller may be the very seizure
// thread it has to join) and reports it.
void release_async(const std::shared_ptr<Daemon>& daemon, std::shared_ptr<Slot> slot,
                   std::shared_ptr<ConnectionWriter> writer, std::string reason) {
  daemon->spawn([slot = std::move(slot), writer = std::move(writer), reason = std::move(reason)] {
    std::unique_lock lk(slot->mutex);
    std::unique_ptr<Active> held = slot->take();
    if (!held) return;
    held.reset();
    lk.unlock();
    writer->event(write_message(released_event(reason)));
  });
}

void start_time_limit(const std::shared_ptr<Daemon>& daemon, std::shared_ptr<Slot> slot,
                      std::shared_ptr<ConnectionWriter> writer, std::shared_ptr<TimerToken> token,
                      std::uint64_t generation, platform::Instant deadline) {
  daemon->spawn([daemon, slot = std::move(slot), writer = std::move(writer), token = std::move(token),
                 generation, deadline]() mutable {
    {
      auto clk = platform::clock();
      std::unique_lock lk(token->mutex);
      if (clk->wait_until(lk, token->cv, deadline, [&] { return token->cancelled; })) return;
    }
    if (daemon->generation.load() != generation) return;
    release_async(daemon, std::move(slot), std::move(writer), std::string(REASON_TIME_LIMIT));
  });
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
      peer_->heard();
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
      peer_->locked.store(true);
    }
    // The slot stays locked until the reply is out, so that a release started by an early
    // escape chord finds the new lock and reports it after "locked".
    std::lock_guard slot_guard(slot_->mutex);
    writer_->close_gate();
    auto callback = std::make_shared<const EventCallback>(
        [daemon = daemon_, slot = slot_, writer = writer_](const Event& event) {
          if (event.kind == Event::Kind::Key) {
            writer->event(key_event_line(event.label));
            return;
          }
          writer->event(write_message(escape_event()));
          release_async(daemon, slot, writer, std::string(REASON_ESCAPE));
        });
    Result<mac_hid::HidLock> seized = mac_hid::seize(ids, callback);
    if (!seized) {
      daemon_->active.store(false);
      peer_->locked.store(false);
      writer_->open_gate(false);
      send(*writer_, failure_reply(seized.error()));
      return;
    }
    std::uint64_t generation = ++daemon_->generation;
    auto token = std::make_shared<TimerToken>();
    // The slot is empty here: a held lock would have made the swap above fail.
    slot_->active = std::make_unique<Active>(daemon_, peer_, std::move(*seized), token);
    // The limit counts from the reply, taken just before it goes out.
    auto deadline = platform::clock()->now() + daemon_->options.time_limit;
    send(*writer_, event_reply("locked"));
    writer_->open_gate(true);
    start_time_limit(daemon_, slot_, writer_, token, generation, deadline);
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
    peer_->watching.store(true);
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
      peer_->watching.store(false);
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
  // A release thread may hold the writer a moment longer; the peer gets what is queued, then
  // the end of the stream.
  writer->finish(platform::clock()->now() + kFlushLimit);
  drain_input(fd, platform::clock()->now() + kDrainLimit);
  if (writer->overflowed()) return platform::unexpected(std::string("the client stopped reading"));
  return result;
}

// Reads away what refused peers still send, so that closing does not reset their connections
// under the refusal they have yet to read; each socket closes when its peer ends its stream or
// its time is up. Runs while there are any.
void drain_refused(const std::shared_ptr<Daemon>& daemon) {
  auto clk = platform::clock();
  std::vector<pollfd> polled;
  char sink[4096];
  for (;;) {
    {
      std::lock_guard g(daemon->state_mutex);
      const auto now = clk->now();
      std::erase_if(daemon->refused, [&](const Daemon::Refused& r) {
        const bool done = daemon->stopping || r.deadline <= now ||
                          std::any_of(polled.begin(), polled.end(), [&](const pollfd& p) {
                            return p.fd == r.fd && p.events == 0;  // marked ended below
                          });
        if (done) ::close(r.fd);
        return done;
      });
      if (daemon->refused.empty()) {
        daemon->drainer_running = false;
        daemon->state_cv.notify_all();
        return;
      }
      polled.clear();
      for (const auto& r : daemon->refused) polled.push_back(pollfd{r.fd, POLLIN, 0});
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
void refuse_peer(const std::shared_ptr<Daemon>& daemon, int fd) {
  refuse(fd);
  ::shutdown(fd, SHUT_WR);
  std::lock_guard g(daemon->state_mutex);
  if (daemon->stopping || daemon->refused.size() >= daemon->max_refused) {
    ::close(fd);
    return;
  }
  daemon->refused.push_back({fd, platform::clock()->now() + kDrainLimit});
  if (daemon->drainer_running) return;
  daemon->drainer_running = true;
  daemon->spawn([daemon] { drain_refused(daemon); });
}

void start_access_poller(const std::shared_ptr<Daemon>& daemon) {
  daemon->spawn([daemon] {
    auto clk = platform::clock();
    for (;;) {
      {
        std::unique_lock lk(daemon->state_mutex);
        if (clk->wait_for(lk, daemon->state_cv, kAccessPoll, [&] { return daemon->stopping; })) return;
      }
      // Granted while a lock is held: wait for the lock to end rather than free it.
      if (check_access() == ListenAccess::Granted && !daemon->active.load()) {
        daemon->exit_when_idle("lumarel keyhelper: Input Monitoring granted, restarting");
      }
    }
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

// Connections with nothing to hold that stay silent past the idle limit are closed.
void start_idle_reaper(const std::shared_ptr<Daemon>& daemon) {
  daemon->spawn([daemon] {
    auto clk = platform::clock();
    const auto limit = daemon->options.idle_limit;
    std::unique_lock lk(daemon->state_mutex);
    while (!daemon->stopping) {
      const platform::Instant now = clk->now();
      platform::Instant next = now + limit;
      for (const auto& peer : std::vector(daemon->connections)) {
        if (peer->holds()) continue;
        const platform::Instant due = platform::Instant{platform::Nanos{peer->last_heard.load()}} + limit;
        if (due <= now) {
          daemon->cut(peer);
        } else {
          next = std::min(next, due);
        }
      }
      clk->wait_until(lk, daemon->state_cv, next, [&] { return daemon->stopping; });
    }
  });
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
// still hold their descriptors until their threads end (which takes moments: nothing they do
// then waits on a peer for long), so the count is of threads serving. False when every
// connection holds a lock or a watch.
bool admit(const std::shared_ptr<Daemon>& daemon, std::unique_lock<std::mutex>& lk) {
  auto clk = platform::clock();
  auto settled = [&] {
    return daemon->stopping || daemon->serving < daemon->max_connections ||
           daemon->serving == daemon->connections.size();
  };
  while (daemon->serving >= daemon->max_connections) {
    if (daemon->stopping) return false;
    // Cut one only when none is winding down already.
    if (daemon->serving == daemon->connections.size() && !daemon->make_room()) return false;
    clk->wait_until(lk, daemon->state_cv, clk->now() + kFlushLimit, settled);
  }
  return !daemon->stopping;
}

void accept_loop(const std::shared_ptr<Daemon>& daemon, int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptBackoff);
    } else if (!peer_allowed(fd)) {
      // Before the peer takes a slot or a thread: refused peers never hold up the user's.
      refuse_peer(daemon, fd);
      fd = -1;
      std::lock_guard g(daemon->state_mutex);
      if (daemon->stopping) return;
      continue;
    }
    std::shared_ptr<Peer> peer;
    {
      std::unique_lock lk(daemon->state_mutex);
      if (fd >= 0 && !admit(daemon, lk)) {
        // Every connection holds a lock or a watch: the newcomer cannot be served.
        ::close(fd);
        fd = -1;
      }
      if (daemon->stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      peer = std::make_shared<Peer>(fd, platform::clock()->now());
      daemon->connections.push_back(peer);
      ++daemon->serving;
    }
    daemon->spawn([daemon, peer] {
      auto result = serve(daemon, peer);
      if (!result) daemon->log("lumarel keyhelper: connection ended: " + result.error());
      std::lock_guard g(daemon->state_mutex);
      std::erase(daemon->connections, peer);
      ::close(peer->fd);
      --daemon->serving;
      daemon->state_cv.notify_all();
    });
  }
}

// The socket this process bound, for the handler of SIGTERM (how systemd stops the daemon):
// it removes the socket, unless another daemon has bound one at the path since, and exits.
// The kernel lets a seized keyboard go with the process's descriptors.
struct BoundSocket {
  char path[sizeof(sockaddr_un::sun_path) + 1] = {};
  dev_t dev = 0;
  ino_t ino = 0;
};
BoundSocket g_bound;

void on_terminate(int) {
  struct stat st {};
  if (::lstat(g_bound.path, &st) == 0 && st.st_dev == g_bound.dev && st.st_ino == g_bound.ino)
    ::unlink(g_bound.path);
  ::_exit(0);
}

void remove_socket_on_terminate(const std::string& path) {
  struct stat st {};
  if (path.size() >= sizeof g_bound.path || ::lstat(path.c_str(), &st) != 0) return;
  std::memcpy(g_bound.path, path.c_str(), path.size() + 1);
  g_bound.dev = st.st_dev;
  g_bound.ino = st.st_ino;
  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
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
  if (check_access() != ListenAccess::Granted) start_access_poller(daemon);

  const std::string path = platform::paths()->socket;
  ::unlink(path.c_str());
  std::string error;
  int listener = bind_listener(path, error);
  if (listener < 0) {
    daemon->log("lumarel keyhelper: bind " + path + ": " + error);
    std::lock_guard g(daemon->state_mutex);
    daemon->stopping = true;
    daemon->state_cv.notify_all();
    return 1;
  }
  ::chmod(path.c_str(), 0666);
  // A daemon that owns its process; one run inside a test's process leaves its signals alone.
  if (!daemon->options.on_listening) remove_socket_on_terminate(path);
  daemon->listener = listener;
  daemon->max_connections = connection_limit(daemon->options.max_connections);
  daemon->max_refused = std::max<std::size_t>(1, daemon->max_connections / 2);
  start_idle_reaper(daemon);
  daemon->log("lumarel keyhelper v" + std::to_string(HELPER_VERSION) + " listening on " + path);

  if (daemon->options.on_listening) {
    daemon->options.on_listening([daemon] {
      std::lock_guard g(daemon->state_mutex);
      daemon->stopping = true;
      ::shutdown(daemon->listener, SHUT_RDWR);
      for (const auto& peer : daemon->connections) ::shutdown(peer->fd, SHUT_RDWR);
      daemon->state_cv.notify_all();
    });
  }
  accept_loop(daemon, listener);

  // Only an in-process daemon that was told to stop gets here.
  std::unique_lock lk(daemon->state_mutex);
  daemon->state_cv.wait(lk, [&] { return daemon->serving == 0 && !daemon->drainer_running; });
  ::close(listener);
  return 0;
}

}  // namespace keylock::mac_helper
