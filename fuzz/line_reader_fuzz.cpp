// The daemon's line reader on any byte stream, fed in chunks of any size: it yields the same
// lines and the same verdict whatever the chunking, and both agree with a plain split of the
// whole stream at line feeds (one carriage return dropped before each, too long past the limit,
// not UTF-8 by the RFC's byte table). The first two bytes choose the chunk size and the limit.

#include <string>
#include <string_view>
#include <vector>

#include "keylock/helper/protocol.hpp"
#include "reference.hpp"

using keylock::mac_helper::LineReader;
using Status = LineReader::Status;

namespace {

struct Outcome {
  std::vector<std::string> lines;
  Status end = Status::NeedMore;  // the error that stopped the stream, or NeedMore at a clean end
  bool operator==(const Outcome&) const = default;
};

Outcome read_all(std::string_view stream, std::size_t chunk, std::size_t max_line) {
  LineReader reader(max_line);
  Outcome out;
  std::string line;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    reader.feed(stream.substr(at, chunk));
    for (;;) {
      const Status s = reader.next(line);
      if (s == Status::NeedMore) break;
      if (s != Status::Line) {
        out.end = s;
        return out;
      }
      out.lines.push_back(line);
    }
  }
  const Status s = reader.finish(line);
  if (s == Status::Line)
    out.lines.push_back(line);
  else
    out.end = s;
  return out;
}

// The rule, applied to the whole stream at once.
Outcome reference(std::string_view stream, std::size_t max_line) {
  Outcome out;
  std::string rest;
  auto lines = fuzz_ref::split_lines(stream, rest);
  auto judge = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (max_line != 0 && line.size() > max_line) return out.end = Status::TooLong, false;
    if (!fuzz_ref::is_utf8(line)) return out.end = Status::NotUtf8, false;
    out.lines.push_back(std::move(line));
    return true;
  };
  for (auto& line : lines)
    if (!judge(line)) return out;
  // An unfinished line past the limit (with room for its carriage return) is refused early.
  if (max_line != 0 && rest.size() > max_line + 1) return out.end = Status::TooLong, out;
  if (!rest.empty()) judge(rest);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::size_t max_line = data[1] % 4 == 0 ? 0 : data[1] % 48;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  const Outcome expected = reference(stream, max_line);
  FUZZ_CHECK(read_all(stream, chunk, max_line) == expected);
  FUZZ_CHECK(read_all(stream, stream.size() + 1, max_line) == expected);
  return 0;
}
