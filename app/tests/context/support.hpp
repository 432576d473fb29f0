#pragma once
// Small helpers shared by the context tests.

#include <brotli/encode.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded.hpp"

namespace context_test {

inline lumarel_lib::Bytes brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  lumarel_lib::Bytes out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// An EmbeddedFiles over storage of its own: bodies given already compressed, so that a test
// can put a damaged one in.
class OwnedFiles {
 public:
  OwnedFiles(std::map<std::string, lumarel_lib::Bytes> bodies, std::vector<std::string> script_hashes = {})
      : bodies_(std::move(bodies)), hash_text_(std::move(script_hashes)) {
    for (const auto& [key, body] : bodies_) entries_.push_back({key, body});
    for (const auto& h : hash_text_) hashes_.push_back(h);
  }
  lumarel_lib::EmbeddedFiles files() const { return lumarel_lib::EmbeddedFiles(entries_, hashes_, {}); }

 private:
  std::map<std::string, lumarel_lib::Bytes> bodies_;
  std::vector<std::string> hash_text_;
  std::vector<lumarel_lib::EmbeddedFile> entries_;
  std::vector<std::string_view> hashes_;
};

// The four pages the program must carry; while the front end is being built up some may be
// missing, and the tests that need them skip until they are there.
inline std::string missing_pages(const lumarel_lib::EmbeddedFiles& files) {
  std::string missing;
  for (std::string_view page : {"/index.html", "/welcome.html", "/island.html", "/overlay.html"}) {
    if (!files.get(page)) missing += std::string(missing.empty() ? "" : " ") + std::string(page);
  }
  return missing;
}

inline std::string text(const lumarel_lib::Bytes& b) { return std::string(b.begin(), b.end()); }

inline bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A policy as directive name -> sources, in the order written.
inline std::map<std::string, std::vector<std::string>> parse_csp(std::string_view policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string part(policy.substr(start, end - start));
    std::vector<std::string> words;
    std::size_t w = 0;
    while (w < part.size()) {
      std::size_t sp = part.find(' ', w);
      if (sp == std::string::npos) sp = part.size();
      if (sp > w) words.push_back(part.substr(w, sp - w));
      w = sp + 1;
    }
    if (!words.empty()) out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
    start = end + 1;
  }
  return out;
}

}  // namespace context_test
