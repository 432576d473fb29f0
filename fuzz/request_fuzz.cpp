// The helper's request parser on any line: it never crashes or throws, and its verdict agrees
// with a plain reading of the line by the JSON library: bad request exactly when the line is not
// one JSON value (or nests too deep, or holds a NUL byte), a request exactly when it is an object
// naming one of the five commands, with the string elements of an array "devices" for "lock".

#include <string>
#include <string_view>
#include <variant>

#include "keylock/helper/protocol.hpp"
#include "reference.hpp"

using namespace keylock::mac_helper;

namespace {

// Nesting of arrays and objects outside strings (a string may hold escaped quotes).
std::size_t depth_of(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

const char* command_name(Request::Command command) {
  switch (command) {
    case Request::Command::Status:
      return "status";
    case Request::Command::Lock:
      return "lock";
    case Request::Command::Unlock:
      return "unlock";
    case Request::Command::Watch:
      return "watch";
    case Request::Command::Restart:
      return "restart";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_request(line);
  // A NUL byte is a stray byte like any other, though the library stops reading at it.
  const bool refused = depth_of(line) > MAX_REQUEST_DEPTH || line.find('\0') != std::string_view::npos;
  if (refused) {
    FUZZ_CHECK(std::get_if<RequestError>(&parsed) &&
               std::get<RequestError>(parsed) == RequestError::BadRequest);
    return 0;
  }
  const Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded()) {
    FUZZ_CHECK(std::get_if<RequestError>(&parsed) &&
               std::get<RequestError>(parsed) == RequestError::BadRequest);
    return 0;
  }
  const auto* request = std::get_if<Request>(&parsed);
  const bool named = value.is_object() && value.contains("cmd") && value["cmd"].is_string();
  const std::string cmd = named ? value["cmd"].get<std::string>() : std::string();
  const bool known =
      cmd == "status" || cmd == "lock" || cmd == "unlock" || cmd == "watch" || cmd == "restart";
  if (!known) {
    FUZZ_CHECK(std::get_if<RequestError>(&parsed) &&
               std::get<RequestError>(parsed) == RequestError::UnknownCommand);
    return 0;
  }
  FUZZ_CHECK(request != nullptr);
  FUZZ_CHECK(cmd == command_name(request->command));
  std::vector<std::string> devices;
  if (cmd == "lock" && value.contains("devices") && value["devices"].is_array()) {
    for (const auto& d : value["devices"])
      if (d.is_string()) devices.push_back(d.get<std::string>());
  }
  FUZZ_CHECK(request->devices == devices);
  // What the client would write for this request reads back the same (ids not UTF-8 aside,
  // which the writer replaces).
  if (request->command == Request::Command::Lock) {
    std::string again = write_message(lock_request(devices));
    again.pop_back();
    const auto reread = parse_request(again);
    FUZZ_CHECK(std::get_if<Request>(&reread));
    bool all_utf8 = true;
    for (const auto& d : devices) all_utf8 = all_utf8 && fuzz_ref::is_utf8(d);
    if (all_utf8) FUZZ_CHECK(std::get<Request>(reread).devices == devices);
  }
  return 0;
}
