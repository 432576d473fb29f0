/*
 * Validates and repairs UTF-8, trims ASCII or Unicode white space, and matches patterns where star
 * is the only wildcard. sequence_at does the shared step: from the lead-byte table it checks one
 * sequence against ranges that exclude overlong forms, surrogates and code points past U+10FFFF,
 * and for a broken sequence reports how many bytes to skip; is_utf8, utf8_lossy and trim_unicode
 * all advance by that count.
 */
#include "platform/text.hpp"

#include <cstdint>
#include <optional>

namespace platform::text {

namespace {

struct Lead {
  std::size_t length;
  unsigned char lo, hi;  // the range of the second byte
};

std::optional<Lead> lead(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return Lead{2, 0x80, 0xBF};
  if (b == 0xE0) return Lead{3, 0xA0, 0xBF};
  if (b == 0xED) return Lead{3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return Lead{3, 0x80, 0xBF};
  if (b == 0xF0) return Lead{4, 0x90, 0xBF};
  if (b == 0xF4) return Lead{4, 0x80, 0x8F};  // nothing past U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return Lead{4, 0x80, 0xBF};
  return std::nullopt;
}

// How many bytes from i form a well-formed sequence (0: none); *consumed is the length of the
// maximal subpart to replace when it is not well-formed.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* consumed) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *consumed = 1;
    return 1;
  }
  auto l = lead(b);
  if (!l) {
    *consumed = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 1; k < l->length; ++k, ++j) {
    // Only the second byte has a lead-specific range; later ones are plain continuation bytes.
    // E.g. E0 followed by 9F fails here with consumed 1, so only the lead is replaced.
    const unsigned char lo = k == 1 ? l->lo : 0x80, hi = k == 1 ? l->hi : 0xBF;
    if (j >= s.size() || static_cast<unsigned char>(s[j]) < lo || static_cast<unsigned char>(s[j]) > hi) {
      *consumed = j - i;
      return 0;
    }
  }
  *consumed = l->length;
  return l->length;
}

std::uint32_t decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return b0;
  // The lead keeps 7-n low bits for an n-byte sequence: 0x7F>>2 keeps 5 bits of a two-byte lead,
  // so C3 A9 gives (3<<6)|0x29 = 0xE9.
  std::uint32_t cp = b0 & (0x7F >> s.size());
  for (std::size_t k = 1; k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}

bool unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0, consumed = 0;
  while (i < bytes.size()) {
    if (sequence_at(bytes, i, &consumed) == 0) return false;
    i += consumed;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, consumed = 0;
  while (i < bytes.size()) {
    if (sequence_at(bytes, i, &consumed) > 0) {
      out.append(bytes.substr(i, consumed));
    } else {
      // A broken stretch becomes one replacement however many bytes it spans: F0 90 41 gives one
      // replacement for F0 90, then A.
      out += "\xEF\xBF\xBD";
    }
    i += consumed;
  }
  return out;
}

std::string_view trim(std::string_view text, std::string_view space) {
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // With a non-space found from the front, one exists from the back too, so the length is at least
  // one.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t consumed = 0;
  while (!text.empty() && sequence_at(text, 0, &consumed) > 0 &&
         unicode_space(decode(text.substr(0, consumed)))) {
    text.remove_prefix(consumed);
  }
  // From the back: step over continuation bytes to the start of the last sequence.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Backs up over at most three continuation bytes; trimming stops unless a well-formed space
    // sequence starts there and ends exactly at the text's end.
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    if (sequence_at(text, start, &consumed) == 0 || start + consumed != text.size() ||
        !unicode_space(decode(text.substr(start)))) {
      break;
    }
    text.remove_suffix(consumed);
  }
  return text;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative, backtracking only to the last star: linear enough for window labels.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      // After a mismatch the last star absorbs one more text character: a*b against axxb retries b
      // at each x until it meets the final b.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace platform::text
