#pragma once
// The application's side of the keyboard helper: whether the daemon is installed, current and
// allowed to read keyboards; locks and cleaning watches held through it; and the helper bundle
// started as the logged-in user to answer for, or ask for, its Input Monitoring access.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keylock/helper/protocol.hpp"
#include "keylock/lib.hpp"
#include "platform/clock.hpp"
#include "platform/expected.hpp"

namespace keylock::mac_helper {

// An open connection to the daemon, with the one buffered reader of what arrived on it: bytes
// read past a line stay buffered for the next read, whoever makes it.
class Connection {
 public:
  static constexpr platform::Nanos kReadTimeout = std::chrono::seconds(3);
  static constexpr std::size_t kReadChunk = 8 * 1024;

  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  int fd() const { return fd_; }
  // Reads wait at most this long on platform::clock(); nothing means without limit.
  void set_read_timeout(std::optional<platform::Nanos> timeout) { timeout_ = timeout; }

  // Writes the message as one line. The error is the system's text.
  platform::Expected<void, std::string> write(const Json& message);

  struct Line {
    std::string text;  // without its line feed; at the end of the stream what is left, maybe ""
    bool end = false;  // the stream ended before a line feed
  };
  // The next line. The error is the system's text (a timeout included).
  platform::Expected<Line, std::string> read_line();

  // A second connection on a duplicate of the socket that takes over the buffered reader (and
  // whatever it already holds); this one keeps writing. The error is the system's text.
  platform::Expected<Connection, std::string> split_reader();

  // Shuts the socket down both ways (ignoring failure) and closes it.
  void close();

 private:
  int fd_ = -1;
  std::optional<platform::Nanos> timeout_;
  LineReader reader_{0, false};
};

// The daemon's state as the application sees it.
struct HelperStatus {
  enum class Kind : std::uint8_t { Missing = 0, NeedsApproval = 1, Outdated = 2, Ready = 3 };
  Kind kind = Kind::Missing;
  std::vector<Keyboard> keyboards;  // Ready only: what the daemon lists

  static HelperStatus missing() { return {Kind::Missing, {}}; }
  static HelperStatus needs_approval() { return {Kind::NeedsApproval, {}}; }
  static HelperStatus outdated() { return {Kind::Outdated, {}}; }
  static HelperStatus ready(std::vector<Keyboard> keyboards) { return {Kind::Ready, std::move(keyboards)}; }
  bool operator==(const HelperStatus&) const = default;
};

// What a lock's reader and its owner share.
struct HelperLink;

// A lock held through the daemon: its connection and the reader thread "keylock-helper".
// Dropping it releases the lock.
class HelperLock {
 public:
  HelperLock(std::thread reader, Connection connection, std::shared_ptr<HelperLink> link);
  ~HelperLock() { release(); }
  HelperLock(const HelperLock&) = delete;
  HelperLock& operator=(const HelperLock&) = delete;

  // Sends "unlock", shuts the connection down and joins the reader (called on the reader itself,
  // from inside the callback, hands it to join_released_readers' keeper). A second call does
  // nothing.
  void release();

 private:
  std::mutex mutex_;
  std::optional<std::thread> reader_;
  std::optional<Connection> connection_;
  std::shared_ptr<HelperLink> link_;
};

// A cleaning watch held through the daemon: alive flag, reader "keylock-helper-watch",
// connection. Dropping it stops the watch.
class HelperWatch {
 public:
  HelperWatch(std::shared_ptr<std::atomic<bool>> alive, std::thread reader, Connection connection,
              std::shared_ptr<HelperLink> link);
  ~HelperWatch() { release(); }
  HelperWatch(const HelperWatch&) = delete;
  HelperWatch& operator=(const HelperWatch&) = delete;

  // True while the reader runs; false once the daemon's side ended or the watch was released.
  const std::shared_ptr<std::atomic<bool>>& alive() const { return alive_; }
  void release();

 private:
  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::optional<std::thread> reader_;
  std::optional<Connection> connection_;
  std::shared_ptr<HelperLink> link_;
};

// A lock or watch released from inside its own callback leaves its reader thread to a keeper
// that lives as long as the process. This joins every reader left so far, so that the callbacks
// and what they captured are gone when it returns; the keeper joins the rest at the exit.
void join_released_readers();

// A connection to the daemon's socket with the 3 s read timeout, or nothing.
std::optional<Connection> connect();
// Whether the helper's system service is defined: its launchd job file on macOS, its systemd unit
// file on Linux (whichever of the two folders the paths name).
bool service_installed();
// connect(), retried 10 more times 200 ms apart while the helper's service is installed.
std::optional<Connection> connect_installed();
// Writes message and reads one reply line as JSON.
Result<Json> request(Connection& connection, const Json& message);

HelperStatus status_with(bool check_user_side);
// The keyboards of a status reply, with defaults for what is missing or malformed.
std::vector<Keyboard> keyboards_from_reply(const Json& reply);
// The helper bundle's own Input Monitoring answer, run as the logged-in user; nothing when it
// could not be had, and at once, running nothing, where the system has no such check (Linux).
std::optional<std::string> user_side_access();
// Asks the daemon to restart, at most once per 10 s in this process. True when granted.
bool restart_daemon(Connection& connection);

// ids never holds "all"; empty means every keyboard.
Result<std::shared_ptr<HelperLock>> lock(const std::vector<std::string>& ids, SharedEventCallback callback);
Result<std::shared_ptr<HelperWatch>> watch(SharedCleaningCallback callback);

// System Settings at Privacy & Security, Input Monitoring. Nothing where there is none (Linux).
void open_input_monitoring();
// Starts the installed helper bundle as the logged-in user so that it asks for Input Monitoring.
// Nothing where there is no such grant (Linux).
void request_access_from_app();

}  // namespace keylock::mac_helper
