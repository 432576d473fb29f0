#include "keylock/helper/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "keylock/hid_keyboards.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/unix_socket.hpp"
#include "platform/worker.hpp"

namespace keylock::mac_helper {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotRunning = "the keyboard helper isn't running";
constexpr std::string_view kWriteFailed = "keyboard helper: ";
constexpr std::string_view kNoAnswer = "keyboard helper didn't answer: ";
constexpr std::string_view kBadReply = "keyboard helper sent a bad reply";
constexpr std::string_view kRefused = "the keyboard helper refused";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kInputMonitoringUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";

constexpr int kExtraConnectTries = 10;
constexpr auto kConnectPause = 200ms;
constexpr int kAnswerPolls = 50;
constexpr auto kAnswerPause = 100ms;
constexpr auto kRestartSpacing = 10s;
constexpr auto kRestartPause = 400ms;

// The reply to a lock waits for the seizure, which waits up to kHeldKeysWait for held keys; what
// is left of the reply's wait is the daemon's room for its own work, a busy machine's included.
static_assert(Connection::kReadTimeout - mac_hid::kHeldKeysWait >= 1s);

std::string system_text(int err) { return std::strerror(err); }

// A member of an object, or null when the value is no object or lacks it.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& value, const char* key) {
  const Json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool ok(const Json& reply) {
  const Json* m = member(reply, "ok");
  return m && m->is_boolean() && m->get<bool>();
}

// Only the integer 7 will do: 7.0 or "7" is another protocol.
bool current_version(const Json& reply) {
  const Json* m = member(reply, "version");
  return m && m->is_number_integer() && *m == Json(HELPER_VERSION);
}

bool access_granted(const Json& reply) { return string_member(reply, "access") == "granted"; }

Error refusal_error(const Json& reply) {
  std::string message = string_member(reply, "error").value_or(std::string(kRefused));
  if (string_member(reply, "code") == "permission") return Error::permission_denied(std::move(message));
  return Error::failed(std::move(message));
}

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool service_installed() {
  const auto p = platform::paths();
  if (!p->job_plist.empty()) return exists(p->job_plist);
  if (p->unit_dir.empty()) return false;
  return exists(p->unit_dir + "/" + std::string(HELPER_LABEL) + ".service");
}

// What a reader thread and its owner share.
struct HelperLink {
  // Set by release before it touches the connection: from then on the reader calls nobody, and
  // the end of the stream is ours.
  std::atomic<bool> released{false};
  // Set by the reader as its last step, once its callback and what that captured are gone.
  std::atomic<bool> ended{false};
};

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_), reader_(std::move(other.reader_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    reader_ = std::move(other.reader_);
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

platform::Expected<void, std::string> Connection::write(const Json& message) {
  if (fd_ < 0) return platform::unexpected(system_text(EBADF));
  if (!platform::send_all(fd_, write_message(message))) return platform::unexpected(system_text(errno));
  return {};
}

platform::Expected<Connection::Line, std::string> Connection::read_line() {
  if (fd_ < 0) return platform::unexpected(system_text(EBADF));
  const auto clk = platform::clock();
  const std::optional<platform::Instant> deadline =
      timeout_ ? std::optional(clk->now() + *timeout_) : std::nullopt;
  std::string line;
  for (;;) {
    switch (reader_.next(line)) {
      case LineReader::Status::Line:
        return Line{std::move(line), false};
      case LineReader::Status::NotUtf8:
        return platform::unexpected(std::string(kNotUtf8));
      case LineReader::Status::TooLong:  // no limit is set
      case LineReader::Status::NeedMore:
        break;
    }
    if (deadline && clk->now() >= *deadline) return platform::unexpected(system_text(EAGAIN));
    // Sleeps until data comes or the deadline passes; without one, until data or the end comes.
    pollfd pfd{fd_, POLLIN, 0};
    const int n = clk->poll_until(&pfd, 1, deadline);
    if (n < 0) return platform::unexpected(system_text(errno));
    if (n == 0) continue;
    char buf[kReadChunk];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return platform::unexpected(system_text(errno));
    }
    if (got == 0) {
      Line end{{}, true};
      if (reader_.finish(end.text) == LineReader::Status::NotUtf8) {
        return platform::unexpected(std::string(kNotUtf8));
      }
      return end;
    }
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(got)));
  }
}

platform::Expected<Connection, std::string> Connection::split_reader() {
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return platform::unexpected(system_text(errno));
  Connection reading(dup);
  reading.timeout_ = timeout_;
  reading.reader_ = std::move(reader_);
  reader_ = LineReader{0, false};
  return reading;
}

// ---- connecting and asking ----

std::optional<Connection> connect() {
  auto fd = platform::connect_unix(platform::paths()->socket);
  if (!fd) return std::nullopt;
  Connection connection(fd->release());
  connection.set_read_timeout(Connection::kReadTimeout);
  return connection;
}

std::optional<Connection> connect_installed() {
  if (auto c = connect()) return c;
  if (!service_installed()) return std::nullopt;
  const auto clk = platform::clock();
  for (int i = 0; i < kExtraConnectTries; ++i) {
    clk->sleep_for(kConnectPause);
    if (auto c = connect()) return c;
  }
  return std::nullopt;
}

Result<Json> request(Connection& connection, const Json& message) {
  if (auto w = connection.write(message); !w) {
    return platform::unexpected(Error::failed(std::string(kWriteFailed) + w.error()));
  }
  auto line = connection.read_line();
  if (!line) return platform::unexpected(Error::failed(std::string(kNoAnswer) + line.error()));
  try {
    return Json::parse(line->text);
  } catch (const Json::exception&) {
    return platform::unexpected(Error::failed(std::string(kBadReply)));
  }
}

// ---- status ----

std::vector<Keyboard> keyboards_from_reply(const Json& reply) {
  std::vector<Keyboard> out;
  const Json* list = member(reply, "keyboards");
  if (!list || !list->is_array()) return out;
  for (const Json& element : *list) {
    Keyboard k;
    k.id = string_member(element, "id").value_or("");
    k.name = string_member(element, "name").value_or("Keyboard");
    // Only the three real kinds are taken from the daemon; "all" is never a device.
    auto kind = keyboard_kind_from_text(string_member(element, "kind").value_or(""));
    k.kind = kind && *kind != KeyboardKind::All ? *kind : KeyboardKind::Other;
    out.push_back(std::move(k));
  }
  return out;
}

HelperStatus status_with(bool check_user_side) {
  auto connection = connect_installed();
  if (!connection) return HelperStatus::missing();
  auto reply = request(*connection, status_request());
  if (!reply) return HelperStatus::missing();
  if (!current_version(*reply)) return HelperStatus::outdated();

  if (access_granted(*reply)) {
    if (check_user_side) {
      auto user = user_side_access();
      if (user && *user != "granted") {
        // The user withdrew the helper's permission while the daemon still holds it.
        restart_daemon(*connection);
        return HelperStatus::needs_approval();
      }
    }
    return HelperStatus::ready(keyboards_from_reply(*reply));
  }

  auto user = user_side_access();
  if (!user || *user != "granted") return HelperStatus::needs_approval();
  // Switched on by the user, but the running daemon does not have it yet.
  if (!restart_daemon(*connection)) return HelperStatus::needs_approval();
  connection->close();
  auto again = connect_installed();
  if (!again) return HelperStatus::needs_approval();
  auto second = request(*again, status_request());
  if (!second || !access_granted(*second)) return HelperStatus::needs_approval();
  return HelperStatus::ready(keyboards_from_reply(*second));
}

namespace {

std::atomic<std::uint64_t> g_answer_counter{0};

std::mutex& restart_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::optional<platform::Instant>& last_restart() {
  static auto* last = new std::optional<platform::Instant>;
  return *last;
}

// The answer file's content when it holds a non-blank answer. Links are not followed.
std::optional<std::string> read_answer(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto answer = platform::text::trim(text);
  if (answer.empty()) return std::nullopt;
  return std::string(answer);
}

}  // namespace

std::optional<std::string> user_side_access() {
  const auto p = platform::paths();
  // Linux grants the daemon its devices as root; the user has nothing to switch on or off.
  if (p->open.empty()) return std::nullopt;
  // A private folder for each check: nobody else can plant or forge the answer in it.
  std::string dir_template = p->temp() + "/lumarel-access-XXXXXX";
  if (!::mkdtemp(dir_template.data())) return std::nullopt;
  const std::string dir = dir_template;
  const std::string file = dir + "/lumarel-access-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_answer_counter.fetch_add(1)) + ".txt";
  auto cleanup = [&] {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
  };

  auto run = platform::run_process(
      p->open, {"-n", "-g", "-a", p->installed_bundle, "--args", "--keyhelper-check-access", file});
  if (!run || !run->succeeded()) {
    cleanup();
    return std::nullopt;
  }
  const auto clk = platform::clock();
  for (int i = 0; i < kAnswerPolls; ++i) {
    clk->sleep_for(kAnswerPause);
    if (auto answer = read_answer(file)) {
      cleanup();
      return answer;
    }
  }
  cleanup();
  return std::nullopt;
}

bool restart_daemon(Connection& connection) {
  const auto clk = platform::clock();
  {
    std::lock_guard g(restart_mutex());
    auto& last = last_restart();
    const auto now = clk->now();
    if (last && std::chrono::duration_cast<std::chrono::seconds>(now - *last) < kRestartSpacing) {
      return false;
    }
    last = now;
  }
  auto reply = request(connection, restart_request());
  if (!reply || !ok(*reply)) return false;
  // Give the daemon time to exit and launchd time to start it again.
  clk->sleep_for(kRestartPause);
  return true;
}

// ---- locks and watches ----

namespace {

// Hands each pushed message to on_message until the stream ends or our own release stops it. A
// line that is not JSON counts as a message without fields.
template <class F>
void read_messages(Connection& reading, const HelperLink& link, F on_message) {
  for (;;) {
    auto line = reading.read_line();
    if (!line || link.released) break;
    if (!line->text.empty()) {
      Json message;
      try {
        message = Json::parse(line->text);
      } catch (const Json::exception&) {
        message = nullptr;
      }
      on_message(message);
    }
    if (line->end) break;
  }
}

void read_lock_events(SharedEventCallback callback, Connection reading, std::shared_ptr<HelperLink> link) {
  bool escaped = false;
  read_messages(reading, *link, [&](const Json& message) {
    const auto event = string_member(message, "event");
    if (event == "key") {
      call_owner(callback, Event::key(string_member(message, "label").value_or("·")));
    } else if (event == "escape" ||
               (event == "released" && string_member(message, "reason") == REASON_TIME_LIMIT)) {
      escaped = true;
      call_owner(callback, Event::escape());
    }
  });
  // A connection that ended without our release (daemon gone, restarted, crashed) no longer
  // holds the keyboard: the owner must not believe it locked.
  if (!link->released && !escaped) call_owner(callback, Event::escape());
  // After a release the owner still has its unlock to write on this socket: shutting it down here
  // would lose it. Only this descriptor goes then, the owner shuts the socket.
  if (!link->released) reading.close();
}

void read_watch_events(SharedCleaningCallback callback, std::shared_ptr<std::atomic<bool>> alive,
                       Connection reading, std::shared_ptr<HelperLink> link) {
  read_messages(reading, *link, [&](const Json& message) {
    if (string_member(message, "event") == "cleaning") call_owner(callback);
  });
  reading.close();
  alive->store(false);
}

// A granted lock or watch before its owner takes it: the connection the grant lives on and the
// reader of what the daemon pushes on it.
struct Held {
  std::thread reader;
  Connection connection;
  std::shared_ptr<HelperLink> link;
};

// Asks the daemon for message and, once it agrees, starts the reader thread `name` on
// read(reading connection, link), which reads until the stream ends. Called once.
template <class Read>
Result<Held> start_held(const Json& message, const char* name, Read read) {
  auto connection = connect_installed();
  if (!connection) return platform::unexpected(Error::failed(std::string(kNotRunning)));
  auto reply = request(*connection, message);
  if (!reply) return platform::unexpected(reply.error());
  if (!ok(*reply)) return platform::unexpected(refusal_error(*reply));

  // From here a failure closes the connection, which makes the daemon end what it granted.
  auto reading = connection->split_reader();
  if (!reading) return platform::unexpected(Error::failed(reading.error()));
  // Pushed messages come whenever they come.
  reading->set_read_timeout(std::nullopt);
  connection->set_read_timeout(std::nullopt);
  auto link = std::make_shared<HelperLink>();
  std::thread reader;
  try {
    reader = platform::spawn_named(name, [reading = std::make_shared<Connection>(std::move(*reading)), link,
                                          read = std::move(read)]() mutable {
      {
        // Taken out of the thread's closure, so they are gone when the body ends.
        auto body = std::move(read);
        std::move(body)(std::move(*reading), link);
      }
      link->ended = true;
    });
  } catch (const std::system_error& e) {
    return platform::unexpected(Error::failed(e.what()));
  }
  return Held{std::move(reader), std::move(*connection), std::move(link)};
}

// Readers whose lock or watch was released from inside their own callback, which cannot join
// themselves: the keeper owns them from then on. It lives as long as the process and joins each
// once it has ended: when another is handed over, when asked, and at the exit.
class LetGoReaders {
 public:
  ~LetGoReaders() { join_all(); }

  void adopt(std::thread reader, std::shared_ptr<HelperLink> link) {
    std::vector<Adopted> done;
    {
      std::lock_guard g(mutex_);
      auto ended = std::partition(adopted_.begin(), adopted_.end(),
                                  [](const Adopted& a) { return !a.link->ended.load(); });
      done.assign(std::make_move_iterator(ended), std::make_move_iterator(adopted_.end()));
      adopted_.erase(ended, adopted_.end());
      adopted_.push_back({std::move(reader), std::move(link)});
    }
    // Their bodies are over, so these joins wait for nothing.
    for (auto& a : done) a.reader.join();
  }

  void join_all() {
    std::vector<Adopted> all;
    {
      std::lock_guard g(mutex_);
      all.swap(adopted_);
    }
    for (auto& a : all) {
      if (a.reader.get_id() == std::this_thread::get_id()) {
        // Asked from inside a callback: the reader that asks stays for a later turn.
        std::lock_guard g(mutex_);
        adopted_.push_back(std::move(a));
      } else {
        a.reader.join();
      }
    }
  }

 private:
  struct Adopted {
    std::thread reader;
    std::shared_ptr<HelperLink> link;
  };
  std::mutex mutex_;
  std::vector<Adopted> adopted_;
};

LetGoReaders& let_go_readers() {
  static LetGoReaders keeper;
  return keeper;
}

// Joins a reader, or hands it to the keeper when called on the reader itself.
void finish_reader(std::optional<std::thread>& reader, const std::shared_ptr<HelperLink>& link) {
  if (!reader || !reader->joinable()) return;
  if (reader->get_id() == std::this_thread::get_id()) {
    let_go_readers().adopt(std::move(*reader), link);
  } else {
    reader->join();
  }
  reader.reset();
}

// The end of a lock or a watch: takes the connection and the reader out under the lock, tells the
// reader it calls nobody any more, lets last_words speak on the connection and closes it.
template <class LastWords>
void release_held(std::mutex& mutex, std::optional<Connection>& held_connection,
                  std::optional<std::thread>& held_reader, const std::shared_ptr<HelperLink>& link,
                  LastWords last_words) {
  std::optional<Connection> connection;
  std::optional<std::thread> reader;
  {
    std::lock_guard g(mutex);
    connection.swap(held_connection);
    reader.swap(held_reader);
  }
  if (link) link->released = true;
  if (connection) {
    last_words(*connection);
    connection->close();
  }
  finish_reader(reader, link);
}

}  // namespace

void join_released_readers() { let_go_readers().join_all(); }

HelperLock::HelperLock(std::thread reader, Connection connection, std::shared_ptr<HelperLink> link)
    : reader_(std::move(reader)), connection_(std::move(connection)), link_(std::move(link)) {}

void HelperLock::release() {
  release_held(mutex_, connection_, reader_, link_, [](Connection& connection) {
    (void)connection.write(unlock_request());  // the reply is not awaited
  });
}

HelperWatch::HelperWatch(std::shared_ptr<std::atomic<bool>> alive, std::thread reader, Connection connection,
                         std::shared_ptr<HelperLink> link)
    : alive_(std::move(alive)),
      reader_(std::move(reader)),
      connection_(std::move(connection)),
      link_(std::move(link)) {}

void HelperWatch::release() {
  if (alive_) alive_->store(false);
  // The daemon stops the watch when the connection ends.
  release_held(mutex_, connection_, reader_, link_, [](Connection&) {});
}

Result<std::shared_ptr<HelperLock>> lock(const std::vector<std::string>& ids, SharedEventCallback callback) {
  auto held =
      start_held(lock_request(ids), "keylock-helper", std::bind_front(read_lock_events, std::move(callback)));
  if (!held) return platform::unexpected(held.error());
  return std::make_shared<HelperLock>(std::move(held->reader), std::move(held->connection),
                                      std::move(held->link));
}

Result<std::shared_ptr<HelperWatch>> watch(SharedCleaningCallback callback) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto held = start_held(watch_request(), "keylock-helper-watch",
                         std::bind_front(read_watch_events, std::move(callback), alive));
  if (!held) return platform::unexpected(held.error());
  return std::make_shared<HelperWatch>(std::move(alive), std::move(held->reader), std::move(held->connection),
                                       std::move(held->link));
}

// ---- the helper bundle as the user ----

void open_input_monitoring() {
  if (platform::paths()->open.empty()) return;
  (void)platform::run_process(platform::paths()->open, {std::string(kInputMonitoringUrl)});
}

void request_access_from_app() {
  const auto p = platform::paths();
  if (p->open.empty()) return;
  (void)platform::run_process(
      p->open, {"-n", "-g", "-a", p->installed_bundle, "--args", "--keyhelper-request-access"});
}

}  // namespace keylock::mac_helper
