#pragma once
// The front end's files, compiled into the program as Brotli streams, with the hashes of their
// scripts for the pages' content security policy.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumarel_lib {

using Bytes = std::vector<std::uint8_t>;

// One file of the table: its key ("/index.html", "/assets/main-abcd1234.js") and its
// compressed body.
struct EmbeddedFile {
  std::string_view key;
  std::span<const std::uint8_t> body;
};

// Further policy sources of one page, beyond the script hashes every page gets.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> sources;
};

// A view of constant data: copying it copies no file. `files` must be sorted by key in byte
// order (the generated table is).
class EmbeddedFiles {
 public:
  EmbeddedFiles(std::span<const EmbeddedFile> files, std::span<const std::string_view> script_hashes,
                std::span<const PageHashes> page_hashes);

  // The table generated from the front end's build output when the program was built.
  static EmbeddedFiles built_in();

  // The decompressed bytes of the file with exactly this key. Decompressed again on every
  // call; a body that does not decompress counts as missing.
  std::optional<Bytes> get(std::string_view key) const;

  // The script hashes followed by the page's own sources.
  std::vector<std::string_view> hashes(std::string_view page) const;

  // Every key with its compressed body, in key order.
  std::span<const EmbeddedFile> iterate() const { return files_; }

  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::span<const PageHashes> page_hashes() const { return page_hashes_; }

 private:
  const EmbeddedFile* find(std::string_view key) const;

  std::span<const EmbeddedFile> files_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// Decompresses one complete Brotli stream; nothing when it is damaged, truncated or followed
// by extra bytes.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> body);

}  // namespace lumarel_lib
