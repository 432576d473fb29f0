/*
 * Decompresses embedded Brotli files on demand and finds them by binary search in a table that the
 * constructor checks is strictly sorted. brotli_decompress feeds the body in fixed chunks and
 * drains output each round until the stream ends, failing on damage, truncation or trailing bytes.
 * hashes gathers a page's policy sources.
 */
#include "context/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace lumarel_lib {

namespace {

constexpr std::size_t CHUNK = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

// The owning pointer destroys the decoder on every return path.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> body) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  Bytes out;
  out.reserve(body.size());
  std::array<std::uint8_t, CHUNK> in_buf;
  std::array<std::uint8_t, CHUNK> out_buf;
  std::size_t fed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();

  for (;;) {
    // Input is copied in CHUNK pieces only when the last piece is used up: a 10000-byte body is
    // fed as 4096, 4096 and 1808 bytes.
    if (avail_in == 0 && fed < body.size()) {
      avail_in = std::min(CHUNK, body.size() - fed);
      std::memcpy(in_buf.data(), body.data() + fed, avail_in);
      fed += avail_in;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is kept before the result is examined, so the final bytes of a successful round are
    // not lost.
    out.insert(out.end(), out_buf.data(), next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the body is not what the build wrote.
        if (avail_in != 0 || fed != body.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Needing more while nothing is left to feed means the stream was cut short.
        if (fed == body.size() && avail_in == 0) return std::nullopt;  // truncated
        break;
      // The output buffer was filled; the next round drains more with the remaining input.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

EmbeddedFiles::EmbeddedFiles(std::span<const EmbeddedFile> files,
                             std::span<const std::string_view> script_hashes,
                             std::span<const PageHashes> page_hashes)
    : files_(files), script_hashes_(script_hashes), page_hashes_(page_hashes) {
  // Lookups are binary searches; an unsorted table is a build fault, not a run-time condition.
  bool sorted = std::adjacent_find(files.begin(), files.end(), [](const auto& a, const auto& b) {
                  return a.key >= b.key;
                }) == files.end();
  // Using >= rejects duplicate keys as well as out-of-order ones; an empty or one-entry table
  // passes.
  if (!sorted) {
    std::fputs("embedded files: the file table is not sorted by key\n", stderr);
    std::abort();
  }
}

const EmbeddedFile* EmbeddedFiles::find(std::string_view key) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  // lower_bound gives the first key not less than the one sought, so an exact match must still be
  // checked.
  if (it == files_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<Bytes> EmbeddedFiles::get(std::string_view key) const {
  const EmbeddedFile* f = find(key);
  if (!f) return std::nullopt;
  return brotli_decompress(f->body);
}

std::vector<std::string_view> EmbeddedFiles::hashes(std::string_view page) const {
  std::vector<std::string_view> out(script_hashes_.begin(), script_hashes_.end());
  for (const PageHashes& p : page_hashes_) {
    // Every entry naming this page adds its sources, in table order.
    if (p.page == page) out.insert(out.end(), p.sources.begin(), p.sources.end());
  }
  return out;
}

}  // namespace lumarel_lib
