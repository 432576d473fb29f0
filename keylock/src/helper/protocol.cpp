#include "keylock/helper/protocol.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace keylock::mac_helper {

namespace {

constexpr std::array<std::string_view, 3> kAccessTexts = {"granted", "denied", "unknown"};

struct CommandName {
  std::string_view name;
  Request::Command command;
};
constexpr std::array<CommandName, 5> kCommands = {{
    {"status", Request::Command::Status},
    {"lock", Request::Command::Lock},
    {"unlock", Request::Command::Unlock},
    {"watch", Request::Command::Watch},
    {"restart", Request::Command::Restart},
}};

// The deepest nesting of arrays and objects in a JSON text, strings skipped. Checked before
// parsing so that a hostile line never reaches the parser's recursion.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

std::string_view to_text(ListenAccess access) { return kAccessTexts[static_cast<std::size_t>(access)]; }

ListenAccess listen_access_from_text(std::string_view text) {
  if (text == kAccessTexts[0]) return ListenAccess::Granted;
  if (text == kAccessTexts[1]) return ListenAccess::Denied;
  return ListenAccess::Unknown;
}

std::string write_message(const Json& message) {
  // nlohmann keeps object keys in a std::map<std::string>, whose order is the unsigned byte
  // order; dump() without indent is compact and leaves non-ASCII unescaped.
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

Json keyboard_json(const Keyboard& keyboard) {
  return Json{{"id", keyboard.id}, {"kind", std::string(to_text(keyboard.kind))}, {"name", keyboard.name}};
}

Json keyboards_json(const std::vector<Keyboard>& keyboards) {
  Json list = Json::array();
  for (const Keyboard& k : keyboards) list.push_back(keyboard_json(k));
  return list;
}

Json status_request() { return Json{{"cmd", "status"}}; }

Json lock_request(const std::vector<std::string>& ids) {
  Json devices = Json::array();
  for (const std::string& id : ids) devices.push_back(id);
  return Json{{"cmd", "lock"}, {"devices", std::move(devices)}};
}

Json unlock_request() { return Json{{"cmd", "unlock"}}; }
Json watch_request() { return Json{{"cmd", "watch"}}; }
Json restart_request() { return Json{{"cmd", "restart"}}; }

Json status_reply(ListenAccess access, const std::vector<Keyboard>& keyboards) {
  return Json{{"access", std::string(to_text(access))},
              {"keyboards", keyboards_json(keyboards)},
              {"ok", true},
              {"version", HELPER_VERSION}};
}

Json event_reply(std::string_view event) { return Json{{"event", std::string(event)}, {"ok", true}}; }

Json ok_reply() { return Json{{"ok", true}}; }

Json refusal(std::string_view code, std::string_view error) {
  return Json{{"code", std::string(code)}, {"error", std::string(error)}, {"ok", false}};
}

Json protocol_error(std::string_view error) { return Json{{"error", std::string(error)}, {"ok", false}}; }

Json failure_reply(const Error& error) {
  if (error.kind() == Error::Kind::PermissionDenied) return refusal("permission", error.message());
  return refusal("error", error.display());
}

Json forbidden_reply() { return refusal("forbidden", FORBIDDEN_TEXT); }

Json key_event(std::string_view label) { return Json{{"event", "key"}, {"label", std::string(label)}}; }

std::string key_event_line(std::string_view label) {
  // A label the writer would copy as it is (UTF-8 with nothing to escape) goes in directly.
  const bool plain = std::none_of(label.begin(), label.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
  if (!plain || !is_utf8(label)) return write_message(key_event(label));
  constexpr std::string_view kHead = R"({"event":"key","label":")";
  constexpr std::string_view kTail = "\"}\n";
  std::string line;
  line.reserve(kHead.size() + label.size() + kTail.size());
  line.append(kHead).append(label).append(kTail);
  return line;
}
Json escape_event() { return Json{{"event", "escape"}}; }
Json released_event(std::string_view reason) {
  return Json{{"event", "released"}, {"reason", std::string(reason)}};
}
Json cleaning_event() { return Json{{"event", "cleaning"}}; }

std::variant<Request, RequestError> parse_request(std::string_view line) {
  // The JSON reader takes a NUL for the end of its input and would answer what stands before it.
  if (line.find('\0') != std::string_view::npos) return RequestError::BadRequest;
  if (nesting_depth(line) > MAX_REQUEST_DEPTH) return RequestError::BadRequest;
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return RequestError::BadRequest;
  if (!value.is_object()) return RequestError::UnknownCommand;
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return RequestError::UnknownCommand;
  const auto& name = cmd->get_ref<const std::string&>();
  for (const CommandName& c : kCommands) {
    if (name != c.name) continue;
    Request request{c.command, {}};
    if (c.command == Request::Command::Lock) {
      auto devices = value.find("devices");
      if (devices != value.end() && devices->is_array()) {
        for (const Json& id : *devices) {
          if (id.is_string()) request.devices.push_back(id.get<std::string>());
        }
      }
    }
    return request;
  }
  return RequestError::UnknownCommand;
}

Json request_error_reply(RequestError error) {
  return protocol_error(error == RequestError::BadRequest ? BAD_REQUEST_TEXT : UNKNOWN_COMMAND_TEXT);
}

LineReader::Status LineReader::take(std::size_t end, std::size_t skip, std::string& line) {
  std::size_t length = end;
  if (drop_cr_ && length > 0 && buffer_[length - 1] == '\r') --length;
  line.assign(buffer_, 0, length);
  buffer_.erase(0, end + skip);
  scanned_ = 0;
  if (max_line_ != 0 && length > max_line_) return Status::TooLong;
  return is_utf8(line) ? Status::Line : Status::NotUtf8;
}

LineReader::Status LineReader::next(std::string& line) {
  std::size_t lf = buffer_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = buffer_.size();
    // Only the line feed itself (and a carriage return before it) may still come.
    if (max_line_ != 0 && buffer_.size() > max_line_ + 1) return Status::TooLong;
    return Status::NeedMore;
  }
  return take(lf, 1, line);
}

LineReader::Status LineReader::finish(std::string& line) {
  if (buffer_.empty()) return Status::NeedMore;
  return take(buffer_.size(), 0, line);
}

}  // namespace keylock::mac_helper
