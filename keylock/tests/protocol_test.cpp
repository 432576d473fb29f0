// The helper socket's wire format: the writer against python's json module, request parsing and
// line framing.

#include "keylock/helper/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "platform/process.hpp"

namespace keylock::mac_helper {
namespace {

// Python writes each JSON text of the input (one per line) the way the wire wants it.
std::vector<std::string> python_lines(const std::vector<std::string>& texts) {
  std::string input;
  // Each text gets its own line feed, so the script's split('\n')[:-1] yields exactly the texts
  // and drops the empty piece after the last line feed.
  for (const auto& t : texts) input += t + "\n";
  // The script reparses each line and writes it back with no spaces after separators, keys sorted
  // and non-ASCII characters written as they are rather than escaped, reading and writing raw
  // UTF-8 so the comparison is byte for byte.
  const std::string script =
      "import json, sys\n"
      "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
      "    v = json.loads(line)\n"
      "    sys.stdout.buffer.write((json.dumps(v, separators=(',', ':'), sort_keys=True,\n"
      "                            ensure_ascii=False) + '\\n').encode('utf-8'))\n";
  // The script reads standard input, so the joined texts passed here must reach python there.
  auto result = platform::run_process("/usr/bin/python3", {"-c", script}, {input});
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded()) << result->err;
  std::vector<std::string> lines;
  std::string& out = result->out;
  std::size_t start = 0;
  // Cuts the output at every line feed and keeps the line feed with its line, so the pieces
  // compare directly with write_message's output; for example "a\nb\n" gives "a\n" and "b\n". A
  // tail with no line feed is dropped.
  for (std::size_t lf = out.find('\n'); lf != std::string::npos; lf = out.find('\n', start)) {
    lines.push_back(out.substr(start, lf + 1 - start));
    start = lf + 1;
  }
  return lines;
}

TEST(ProtocolWriter, MatchesPythonByteForByte) {
  // The list covers the reply and event builders, a keyboard name with quotes, backslashes and
  // control characters, and a hand-built object whose keys are out of byte order, include
  // non-ASCII and empty keys, and hold the largest unsigned 64-bit number.
  const std::vector<Json> messages = {
      status_reply(ListenAccess::Granted, {}),
      status_reply(ListenAccess::Denied,
                   {{"hid:05ac:027e:00000000", "Apple Internal Keyboard / Trackpad", KeyboardKind::BuiltIn},
                    {"hid:046d:c52b:14100000", "Logitech «K380» ⌨ 日本語", KeyboardKind::Bluetooth},
                    {"hid:0001:0002:00000003", "tab\there \"quoted\" back\\slash\nnew\x01\x1f\x7f",
                     KeyboardKind::Usb}}),
      key_event("⏎"),
      key_event("⌫"),
      key_event("·"),
      key_event("space"),
      released_event(REASON_TIME_LIMIT),
      escape_event(),
      cleaning_event(),
      event_reply("locked"),
      ok_reply(),
      forbidden_reply(),
      refusal("permission", PERMISSION_LOCK_TEXT),
      failure_reply(Error::no_keyboards()),
      failure_reply(Error::failed("another app already has exclusive use of Ünïcode")),
      // Keys filled in an order other than byte order, non-ASCII ones among them.
      Json{{"zeta", 1},
           {"Zeta", -2},
           {"é", true},
           {"e", nullptr},
           {"ä", Json::array({3, "x", Json::object()})},
           {"", 18446744073709551615ULL},
           {"ok", false}},
  };
  std::vector<std::string> texts;
  std::vector<std::string> ours;
  for (const Json& m : messages) {
    ours.push_back(write_message(m));
    // The trailing line feed comes off for python's input, so the script sees one text per line,
    // while ours keeps it and must equal python's output line for line.
    texts.push_back(ours.back().substr(0, ours.back().size() - 1));
  }
  EXPECT_EQ(python_lines(texts), ours);
}

// Pins a few lines exactly: keys in sorted order, no spaces, and one line feed at the end.
TEST(ProtocolWriter, ExactLinesOfTheWire) {
  EXPECT_EQ(write_message(status_reply(ListenAccess::Granted, {})),
            "{\"access\":\"granted\",\"keyboards\":[],\"ok\":true,\"version\":7}\n");
  EXPECT_EQ(write_message(key_event("⏎")), "{\"event\":\"key\",\"label\":\"⏎\"}\n");
  EXPECT_EQ(write_message(lock_request({"hid:0001:0002:00000003"})),
            "{\"cmd\":\"lock\",\"devices\":[\"hid:0001:0002:00000003\"]}\n");
  EXPECT_EQ(write_message(failure_reply(Error::permission_denied("not allowed"))),
            "{\"code\":\"permission\",\"error\":\"not allowed\",\"ok\":false}\n");
  // Bytes that are not UTF-8 never make the writer throw.
  EXPECT_EQ(write_message(key_event("a\xff")), "{\"event\":\"key\",\"label\":\"a\xef\xbf\xbd\"}\n");
}

TEST(ProtocolWriter, KeyLinesAreTheKeyEventsLines) {
  // Plain, multibyte, empty, escaped, control and malformed labels alike must give the same bytes
  // from key_event_line as from building the event and writing it.
  for (const char* label : {"A", "0", "Esc", "Tab", "space", "⏎", "⌫", "·", "日本語", "", "\"", "\\", "tab\t",
                            "\x01", "\x1f", "\x7f", "a\xff", "\xe2\x8f", "\xed\xa0\x80"}) {
    EXPECT_EQ(key_event_line(label), write_message(key_event(label))) << label;
  }
}

// The input line paired with either the Request it must parse to or the RequestError it must
// produce.
struct ParseCase {
  std::string line;
  std::variant<Request, RequestError> expected;
};

// Two outcomes match only when they hold the same alternative; errors compare by value, requests
// by command and device list alone.
bool same(const std::variant<Request, RequestError>& a, const std::variant<Request, RequestError>& b) {
  if (a.index() != b.index()) return false;
  if (std::holds_alternative<RequestError>(a)) return std::get<RequestError>(a) == std::get<RequestError>(b);
  const auto& ra = std::get<Request>(a);
  const auto& rb = std::get<Request>(b);
  return ra.command == rb.command && ra.devices == rb.devices;
}

TEST(ProtocolRequests, ParsesLinesAsTheDaemonReadsThem) {
  using C = Request::Command;
  const auto bad = RequestError::BadRequest;
  const auto unknown = RequestError::UnknownCommand;
  // deep_ok nests one array fewer than MAX_REQUEST_DEPTH, so inside the request object it still
  // parses; too_deep nests one more and must come back as a bad request.
  const std::string deep_ok =
      std::string(MAX_REQUEST_DEPTH - 1, '[') + std::string(MAX_REQUEST_DEPTH - 1, ']');
  const std::string too_deep =
      std::string(MAX_REQUEST_DEPTH + 1, '[') + std::string(MAX_REQUEST_DEPTH + 1, ']');
  // Per the cases, cmd must match exactly, case included, while extra keys and key order do not
  // matter; a devices value that is not an array gives an empty list, and non-string entries are
  // dropped. Valid JSON that is not an object with a known cmd string is an unknown command;
  // malformed or blank lines, two texts on one line, trailing commas and single quotes are bad
  // requests.
  const std::vector<ParseCase> cases = {
      {R"({"cmd":"status"})", Request{C::Status, {}}},
      {R"( {"cmd" : "unlock", "extra": [1,2]} )", Request{C::Unlock, {}}},
      {R"({"cmd":"watch"})", Request{C::Watch, {}}},
      {R"({"cmd":"restart"})", Request{C::Restart, {}}},
      {R"({"cmd":"lock","devices":["a","b"]})", Request{C::Lock, {"a", "b"}}},
      {R"({"cmd":"lock"})", Request{C::Lock, {}}},
      {R"({"cmd":"lock","devices":"hid:1"})", Request{C::Lock, {}}},
      {R"({"cmd":"lock","devices":[3,"hid:1",null,["x"]]})", Request{C::Lock, {"hid:1"}}},
      {R"({"devices":["x"],"cmd":"lock"})", Request{C::Lock, {"x"}}},
      {"{}", unknown},
      {"[]", unknown},
      {"3", unknown},
      {R"("status")", unknown},
      {R"({"cmd":"LOCK"})", unknown},
      {R"({"cmd":"Status"})", unknown},
      {R"({"cmd":"stat"})", unknown},
      {R"({"cmd":"statuses"})", unknown},
      {R"({"cmd":7})", unknown},
      {R"({"command":"status"})", unknown},
      {"{\"cmd\":\"" + deep_ok + "\"}", unknown},  // brackets inside a string are text
      {"{\"cmd\":\"status\",\"x\":" + deep_ok + "}", Request{C::Status, {}}},
      {"{", bad},
      {"", bad},
      {"   ", bad},
      {"{}{}", bad},
      {R"({"cmd":"status"} {"cmd":"status"})", bad},
      {"{\"cmd\":\"status\",\"x\":" + too_deep + "}", bad},
      {std::string(100000, '['), bad},
      {R"({"cmd":"status",})", bad},
      {"{'cmd':'status'}", bad},
  };
  for (const auto& c : cases) {
    // Only the first 80 characters go into a failure message, because some lines are 100000 bytes
    // long.
    EXPECT_TRUE(same(parse_request(c.line), c.expected)) << c.line.substr(0, 80);
  }
}

TEST(ProtocolRequests, RequestErrorReplies) {
  EXPECT_EQ(write_message(request_error_reply(RequestError::BadRequest)),
            "{\"error\":\"bad request\",\"ok\":false}\n");
  EXPECT_EQ(write_message(request_error_reply(RequestError::UnknownCommand)),
            "{\"error\":\"unknown command\",\"ok\":false}\n");
}

TEST(ProtocolLineReader, SplitsDropsOneCarriageReturnAndKeepsTheLastLine) {
  LineReader reader(16);
  std::string line;
  // Two lines arrive at once, and the second ends in two carriage returns.
  reader.feed("ab\r\n\r\r\n");
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "ab");
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "\r");  // only the carriage return right before the line feed goes
  // Nothing is left after the second line feed, so the reader waits.
  EXPECT_EQ(reader.next(line), LineReader::Status::NeedMore);
  reader.feed("\n");
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "");
  // Bytes from separate feeds join into one pending line.
  reader.feed("x");
  reader.feed("yz");
  EXPECT_EQ(reader.next(line), LineReader::Status::NeedMore);
  // finish hands out what is left without a line feed as the last line, only once; a second call
  // finds nothing.
  ASSERT_EQ(reader.finish(line), LineReader::Status::Line);
  EXPECT_EQ(line, "xyz");
  EXPECT_EQ(reader.finish(line), LineReader::Status::NeedMore);
}

TEST(ProtocolLineReader, CapAndEncodingErrors) {
  {
    LineReader reader(8);
    std::string line;
    // The cap counts the line without its carriage return: 8 bytes pass under a cap of 8.
    reader.feed("12345678\r\n");  // exactly at the cap
    EXPECT_EQ(reader.next(line), LineReader::Status::Line);
    reader.feed("123456789");
    // Nine pending bytes under a cap of 8 still wait, since a ninth byte could be a carriage
    // return that goes; the tenth byte makes the line TooLong before any line feed arrives.
    EXPECT_EQ(reader.next(line), LineReader::Status::NeedMore);
    reader.feed("0");
    EXPECT_EQ(reader.next(line), LineReader::Status::TooLong);  // known before any line feed
  }
  {
    LineReader reader(8);
    std::string line;
    // A 9-byte line is too long under a cap of 8 even though its line feed has arrived.
    reader.feed("123456789\n");
    EXPECT_EQ(reader.next(line), LineReader::Status::TooLong);
  }
  {
    // A reader built without a cap hands out a line of 1 << 20 bytes whole.
    LineReader unlimited;
    std::string line;
    unlimited.feed(std::string(1 << 20, 'a') + "\n");
    EXPECT_EQ(unlimited.next(line), LineReader::Status::Line);
    EXPECT_EQ(line.size(), std::size_t{1} << 20);
  }
  // Each malformed byte sequence inside an otherwise valid request makes next report NotUtf8
  // instead of a line.
  for (std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x8f", "\xf4\x90\x80\x80"}) {
    LineReader reader;
    std::string line;
    reader.feed("{\"cmd\":\"" + bad + "\"}\n");
    EXPECT_EQ(reader.next(line), LineReader::Status::NotUtf8);
  }
  // Multibyte characters of two to four bytes all pass.
  EXPECT_TRUE(is_utf8("⏎ ⌫ · 日本 \xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace keylock::mac_helper
