#pragma once
// Small helpers shared by the build-time generators.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gen {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes only when the content changed, so that an unchanged table is not compiled again.
inline void write_if_changed(const std::filesystem::path& p, const std::string& content) {
  std::error_code ec;
  if (std::filesystem::exists(p, ec)) {
    std::ifstream in(p, std::ios::binary);
    std::string old(std::istreambuf_iterator<char>(in), {});
    if (old == content) return;
  }
  std::filesystem::create_directories(p.parent_path());
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out << content;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, p);
}

// A C++ string literal of arbitrary bytes.
inline std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      // Octal escapes end after three digits, so the next character cannot extend them.
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
  return out;
}

inline std::string cpp_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 24 + 8);
  std::size_t n = 0;
  for (unsigned char c : bytes) {
    out += std::to_string(c);
    out += ',';
    if (++n % 24 == 0) out += '\n';
  }
  return out;
}

}  // namespace gen
