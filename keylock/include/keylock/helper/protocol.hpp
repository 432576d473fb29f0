#pragma once
// The helper socket's wire format, shared by the daemon and the application's client: one
// compact JSON object per line, keys in byte order, text as raw UTF-8.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "keylock/lib.hpp"
#include "platform/text.hpp"

namespace keylock::mac_helper {

inline constexpr std::string_view HELPER_LABEL = "app.lumarel.keyhelper";
inline constexpr std::int64_t HELPER_VERSION = 7;
inline constexpr std::string_view SOCKET_PATH = "/var/run/app.lumarel.keyhelper.sock";
inline constexpr std::chrono::seconds TIME_LIMIT{1800};

// Request lines longer than this end the connection; no honest client comes near it.
inline constexpr std::size_t MAX_REQUEST_LINE = 64 * 1024;
// Requests nested deeper than this are answered "bad request".
inline constexpr std::size_t MAX_REQUEST_DEPTH = 32;

// The daemon's own Input Monitoring state as it reports it.
enum class ListenAccess : std::uint8_t { Granted = 0, Denied = 1, Unknown = 2 };
std::string_view to_text(ListenAccess access);
// "granted", "denied"; anything else reads as Unknown.
ListenAccess listen_access_from_text(std::string_view text);

// Texts of the replies.
inline constexpr std::string_view PERMISSION_LOCK_TEXT =
    "the keyboard helper isn't allowed in Input Monitoring yet (if you just switched it on, try "
    "again in a few seconds)";
inline constexpr std::string_view PERMISSION_WATCH_TEXT =
    "the keyboard helper isn't allowed in Input Monitoring yet";
inline constexpr std::string_view BUSY_LOCK_TEXT = "the keyboard is already locked";
inline constexpr std::string_view BUSY_RESTART_TEXT = "the keyboard is locked";
inline constexpr std::string_view FORBIDDEN_TEXT = "only the logged-in user may use the keyboard helper";
inline constexpr std::string_view BAD_REQUEST_TEXT = "bad request";
inline constexpr std::string_view UNKNOWN_COMMAND_TEXT = "unknown command";

// Reasons of a "released" event.
inline constexpr std::string_view REASON_ESCAPE = "escape";
inline constexpr std::string_view REASON_TIME_LIMIT = "time limit";

using Json = nlohmann::json;

// The writer: compact, keys in ascending byte order, non-ASCII as raw UTF-8, integers as
// digits, then one line feed. Bytes that are not UTF-8 become U+FFFD rather than failing.
std::string write_message(const Json& message);

// The JSON form of a keyboard and of a list of them.
Json keyboard_json(const Keyboard& keyboard);
Json keyboards_json(const std::vector<Keyboard>& keyboards);

// Requests as the client writes them.
Json status_request();
Json lock_request(const std::vector<std::string>& ids);
Json unlock_request();
Json watch_request();
Json restart_request();

// Replies.
Json status_reply(ListenAccess access, const std::vector<Keyboard>& keyboards);
Json event_reply(std::string_view event);  // {"event":E,"ok":true}: locked, released, idle, watching
Json ok_reply();                           // {"ok":true}
Json refusal(std::string_view code, std::string_view error);  // {"code":C,"error":E,"ok":false}
Json protocol_error(std::string_view error);                  // {"error":E,"ok":false}
// The refusal of a failed seizure or watch: "permission" with the message for PermissionDenied,
// else "error" with the display text.
Json failure_reply(const Error& error);
Json forbidden_reply();

// Events.
Json key_event(std::string_view label);
// write_message(key_event(label)), without building the object: the line sent for every key.
std::string key_event_line(std::string_view label);
Json escape_event();
Json released_event(std::string_view reason);
Json cleaning_event();

// A parsed request line.
struct Request {
  enum class Command : std::uint8_t { Status, Lock, Unlock, Watch, Restart };
  Command command = Command::Status;
  // "lock" only: the string elements of an array "devices"; empty means every keyboard.
  std::vector<std::string> devices;
};
enum class RequestError : std::uint8_t { BadRequest, UnknownCommand };

// Parses one request line (without its line feed). Not one JSON value, or nested deeper than
// MAX_REQUEST_DEPTH: BadRequest. Not an object with a known string "cmd": UnknownCommand.
std::variant<Request, RequestError> parse_request(std::string_view line);
// The reply to a request that could not be handled.
Json request_error_reply(RequestError error);

// Splits a byte stream into lines. A line is everything up to a line feed; one carriage return
// just before it is dropped (when drop_cr). A line that is not UTF-8, or that grows past
// max_line bytes (0: no limit), is an error that ends the stream.
class LineReader {
 public:
  enum class Status : std::uint8_t { Line, NeedMore, TooLong, NotUtf8 };

  explicit LineReader(std::size_t max_line = 0, bool drop_cr = true)
      : max_line_(max_line), drop_cr_(drop_cr) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line into `line`, or why there is none.
  Status next(std::string& line);
  // At the end of the stream: the last line that had no line feed, if any.
  Status finish(std::string& line);

 private:
  Status take(std::size_t end, std::size_t skip, std::string& line);

  std::size_t max_line_;
  bool drop_cr_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

using platform::text::is_utf8;

}  // namespace keylock::mac_helper
