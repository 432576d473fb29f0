#pragma once
// Small, plainly written references the fuzz targets hold the product code to. They are written
// from the rules, not from the code they check, and favour being obviously right over speed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_ref {

// UTF-8 as RFC 3629 spells out its byte sequences.
inline bool is_utf8(std::string_view text) {
  auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto tails = [&](std::size_t from, std::size_t count) {
    if (from + count > n) return false;
    for (std::size_t k = 0; k < count; ++k)
      if (!in(s[from + k], 0x80, 0xBF)) return false;
    return true;
  };
  while (i < n) {
    const unsigned char c = s[i];
    if (c <= 0x7F) {
      i += 1;
    } else if (in(c, 0xC2, 0xDF) && tails(i + 1, 1)) {
      i += 2;
    } else if (c == 0xE0 && i + 1 < n && in(s[i + 1], 0xA0, 0xBF) && tails(i + 2, 1)) {
      i += 3;
    } else if ((in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) && tails(i + 1, 2)) {
      i += 3;
    } else if (c == 0xED && i + 1 < n && in(s[i + 1], 0x80, 0x9F) && tails(i + 2, 1)) {
      i += 3;
    } else if (c == 0xF0 && i + 1 < n && in(s[i + 1], 0x90, 0xBF) && tails(i + 2, 2)) {
      i += 4;
    } else if (in(c, 0xF1, 0xF3) && tails(i + 1, 3)) {
      i += 4;
    } else if (c == 0xF4 && i + 1 < n && in(s[i + 1], 0x80, 0x8F) && tails(i + 2, 2)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The lines of a text split at line feeds; the part after the last line feed is `rest`.
inline std::vector<std::string> split_lines(std::string_view text, std::string& rest) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  rest = current;
  return lines;
}

// Stops the run with a message; libFuzzer records the input that got here.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(cond)                  \
  do {                                    \
    if (!(cond)) ::fuzz_ref::fail(#cond); \
  } while (false)

}  // namespace fuzz_ref
