// The page bridge's message reader on any text: it never crashes, its verdict (command and
// arguments, or the error text) is that of a plain reading by the JSON library, and it reads in
// linear time.
//
// The time is checked on a wide message grown from the input: the bytes after the first 0x01 and
// up to the second are repeated, each '#' in them replaced by the repetition's number, until the
// message holds kWide bytes, and the rest of the input goes around them. So the seed
// `{"cmd":"x","args":{<01>"k#":0,<01>"z":0}}` becomes an object of thousands of keys, and the
// fuzzer varies the shape that is repeated. The reading may take kFixedBudget plus
// kBudgetPerByte for each byte of the thread's own CPU time. CPU time, so that other work on a
// busy machine is not counted; the budget is two and a half times the slowest linear reading of a
// shape seen in this instrumented build (about 6 us a byte), while the quadratic reading this
// replaced took 90 us a byte for 32 KiB of keys and 230 for small objects, and more as they grow.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference.hpp"
#include "webshell/app.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kWide = 32 * 1024;
constexpr std::chrono::nanoseconds kFixedBudget = std::chrono::milliseconds(20);
constexpr std::chrono::nanoseconds kBudgetPerByte = std::chrono::microseconds(15);

struct Verdict {
  std::optional<std::string> command;  // none: refused
  Json args;
  std::string error;
};

Verdict refused(std::string error) { return {std::nullopt, nullptr, std::move(error)}; }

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

// At most 64 bytes of a key, whole characters only, marked as cut when anything is left out.
std::string shortened(const std::string& key) {
  if (key.size() <= 64) return key;
  std::size_t keep = 64;
  while (keep > 0 && (static_cast<unsigned char>(key[keep]) & 0xC0) == 0x80) --keep;
  return key.substr(0, keep) + "…";
}

// The first key given twice in one object, in the order the text gives them.
std::optional<std::string> first_repeated_key(std::string_view text) {
  std::vector<std::set<std::string>> objects;
  std::optional<std::string> found;
  auto note = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) objects.emplace_back();
    if (event == Json::parse_event_t::object_end) objects.pop_back();
    if (event == Json::parse_event_t::key && !objects.back().insert(parsed.get<std::string>()).second &&
        !found)
      found = parsed.get<std::string>();
    return true;
  };
  if (Json::parse(text, note, /*allow_exceptions=*/false).is_discarded()) return std::nullopt;
  return found;
}

Verdict reference(std::string_view text) {
  const std::string bad = "malformed bridge message";
  if (text.size() > 1024 * 1024) return refused(bad + ": longer than 1048576 bytes");
  if (depth_of(text) > 64) return refused(bad + ": nested deeper than 64 levels");
  // A NUL byte is a stray byte like any other, though the library stops reading at it.
  if (text.find('\0') != std::string_view::npos) return refused(bad);
  if (!Json::accept(text)) return refused(bad);
  if (auto key = first_repeated_key(text))
    return refused(bad + ": the key \"" + shortened(*key) + "\" is given twice");
  const Json message = Json::parse(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) return refused(bad);
  const std::string command = message["cmd"];
  if (command.size() > 256) return refused(bad + ": the command name is too long");
  return {command, message.contains("args") ? message["args"] : Json::object(), ""};
}

// The wide message grown from the input, or nothing when it has no part to repeat.
std::optional<std::string> widened(std::string_view input) {
  const auto open = input.find('\x01');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = input.find('\x01', open + 1);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  const std::string_view part = input.substr(open + 1, close - open - 1);
  std::string text(input.substr(0, open));
  for (std::size_t n = 0; text.size() < kWide; ++n) {
    for (char c : part) {
      if (c == '#')
        text += std::to_string(n);
      else
        text += c;
    }
  }
  text += input.substr(close + 1);
  return text;
}

std::chrono::nanoseconds cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = webshell::read_bridge_message(text);
  const Verdict expected = reference(text);
  if (read) {
    FUZZ_CHECK(expected.command.has_value());
    FUZZ_CHECK(read->command == *expected.command);
    FUZZ_CHECK(read->args == expected.args);
  } else {
    FUZZ_CHECK(!expected.command.has_value());
    FUZZ_CHECK(read.error() == expected.error);
  }

  if (const auto wide = widened(text)) {
    const auto start = cpu_time();
    (void)webshell::read_bridge_message(*wide);
    const auto spent = cpu_time() - start;
    FUZZ_CHECK(spent <= kFixedBudget + kBudgetPerByte * static_cast<std::int64_t>(wide->size()));
  }
  return 0;
}
