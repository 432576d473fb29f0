// Turns the front end's build output into the program's table of embedded files.
//
//   lumarel_gen_embedded <dist folder> <output .cpp> [<stand-in folder>]
//
// The stand-in is used only while the front end builds no file at all (early in its life).
//
// Every file becomes one Brotli-compressed entry keyed "/path"; every ".js" file gives a script
// hash for the pages' policy; every HTML page gets a list of further sources (the hashes of its
// inline scripts, if any). HTML pages are stored as written back by the parser below, with an
// explicit empty value on boolean attributes. The build fails when a page, script or style
// refers to a file that is not in the table, or when a font file is referred to by nothing.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"

namespace fs = std::filesystem;

namespace {

struct Page {
  std::string text;                         // as stored
  std::vector<std::string> references;      // src/href values
  std::vector<std::string> inline_scripts;  // bodies of <script> without src
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() < at + word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[at + i]) != lower(word[i])) return false;
  }
  return true;
}

// A small HTML tokenizer: enough to rewrite start tags and to find what a page loads. Comments,
// doctype, end tags and the text of script and style elements are copied untouched.
Page parse_page(std::string_view in) {
  Page page;
  std::string& out = page.text;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in.compare(i, 4, "<!--") == 0) {
      std::size_t end = in.find("-->", i + 4);
      end = end == std::string_view::npos ? in.size() : end + 3;
      out.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    bool start_tag = in[i] == '<' && i + 1 < in.size() && is_alpha(in[i + 1]);
    if (!start_tag) {
      out += in[i++];
      continue;
    }
    // Tag name.
    std::size_t j = i + 1;
    while (j < in.size() && !is_space(in[j]) && in[j] != '>' && in[j] != '/') ++j;
    std::string name;
    for (std::size_t k = i + 1; k < j; ++k) name += lower(in[k]);
    out.append(in.substr(i, j - i));
    i = j;
    bool has_src = false;
    // Attributes.
    while (i < in.size() && in[i] != '>') {
      if (is_space(in[i]) || in[i] == '/') {
        out += in[i++];
        continue;
      }
      std::size_t a = i;
      while (i < in.size() && !is_space(in[i]) && in[i] != '=' && in[i] != '>' && in[i] != '/') ++i;
      std::string attr;
      for (std::size_t k = a; k < i; ++k) attr += lower(in[k]);
      out.append(in.substr(a, i - a));
      std::size_t after = i;
      while (after < in.size() && is_space(in[after])) ++after;
      if (after >= in.size() || in[after] != '=') {
        out += "=\"\"";  // boolean attribute, written with its empty value
        continue;
      }
      out.append(in.substr(i, after + 1 - i));
      i = after + 1;
      while (i < in.size() && is_space(in[i])) out += in[i++];
      std::string value;
      if (i < in.size() && (in[i] == '"' || in[i] == '\'')) {
        char q = in[i];
        std::size_t close = in.find(q, i + 1);
        if (close == std::string_view::npos) throw std::runtime_error("unterminated attribute value");
        value = std::string(in.substr(i + 1, close - i - 1));
        out.append(in.substr(i, close + 1 - i));
        i = close + 1;
      } else {
        std::size_t v = i;
        while (i < in.size() && !is_space(in[i]) && in[i] != '>') ++i;
        value = std::string(in.substr(v, i - v));
        out.append(in.substr(v, i - v));
      }
      if (attr == "src" || attr == "href") page.references.push_back(value);
      if (attr == "src") has_src = true;
    }
    if (i < in.size()) out += in[i++];  // '>'
    if (name == "script" || name == "style") {
      std::size_t close = i;
      while (close < in.size() && !starts_with_ci(in, close, "</" + name)) ++close;
      std::string_view body = in.substr(i, close - i);
      if (name == "script" && !has_src && !body.empty()) page.inline_scripts.emplace_back(body);
      out.append(body);
      i = close;
    }
  }
  return page;
}

bool is_word(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '-'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// The text of a quoted string starting at s[i] (a quote from `quotes`), and the index after it.
std::optional<std::pair<std::string, std::size_t>> quoted(std::string_view s, std::size_t i,
                                                          std::string_view quotes) {
  if (i >= s.size() || quotes.find(s[i]) == std::string_view::npos) return std::nullopt;
  std::size_t close = s.find(s[i], i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(s.substr(i + 1, close - i - 1)), close + 1};
}

// Offsets where `word` stands on its own (not inside a longer name).
std::vector<std::size_t> word_positions(std::string_view s, std::string_view word) {
  std::vector<std::size_t> out;
  for (std::size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
    bool before = at == 0 || !is_word(s[at - 1]);
    bool after = at + word.size() >= s.size() || !is_word(s[at + word.size()]) || word.back() == '(';
    if (before && after) out.push_back(at);
  }
  return out;
}

// url(...) and @import "..." of a style sheet. Scanned by hand: data URLs run to hundreds of
// kilobytes, too long for a backtracking regex.
std::vector<std::string> css_references(std::string_view css) {
  std::vector<std::string> refs;
  for (std::size_t at : word_positions(css, "url(")) {
    std::size_t i = skip_space(css, at + 4);
    if (auto q = quoted(css, i, "\"'")) {
      refs.push_back(q->first);
    } else {
      std::size_t close = css.find(')', i);
      if (close == std::string_view::npos) continue;
      std::string_view value = css.substr(i, close - i);
      while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
      refs.emplace_back(value);
    }
  }
  for (std::size_t at : word_positions(css, "@import")) {
    if (auto q = quoted(css, skip_space(css, at + 7), "\"'")) refs.push_back(q->first);
  }
  return refs;
}

// Module specifiers of static imports and exports ("from '...'", "import '...'") and dynamic
// imports ("import('...')"), when they name a file of the build ("./", "../" or "/").
std::vector<std::string> js_references(std::string_view js) {
  std::vector<std::string> refs;
  for (std::string_view word : {std::string_view("from"), std::string_view("import")}) {
    for (std::size_t at : word_positions(js, word)) {
      std::size_t i = skip_space(js, at + word.size());
      if (word == "import" && i < js.size() && js[i] == '(') i = skip_space(js, i + 1);
      auto q = quoted(js, i, "\"'`");
      if (!q) continue;
      const std::string& spec = q->first;
      bool file = spec.rfind("./", 0) == 0 || spec.rfind("../", 0) == 0 || spec.rfind("/", 0) == 0;
      bool plain = spec.find_first_of(" \t\n$") == std::string::npos;  // no template parts
      if (file && plain) refs.push_back(spec);
    }
  }
  return refs;
}

bool has_scheme(std::string_view ref) {
  std::size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = ref[i];
    if (!(is_alpha(c) || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
      return false;
  }
  return true;
}

// The table key a reference from `from` (a key) points at, or nothing for external and
// in-page references.
std::optional<std::string> resolve(std::string_view from, std::string ref) {
  ref = ref.substr(0, ref.find_first_of("?#"));
  if (ref.empty() || has_scheme(ref) || ref.rfind("//", 0) == 0) return std::nullopt;
  fs::path base = ref.front() == '/' ? fs::path("/") : fs::path(from).parent_path();
  fs::path joined = (base / ref).lexically_normal();
  std::string key = joined.generic_string();
  if (key.empty() || key.front() != '/') key = "/" + key;
  return key;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_font(std::string_view key) {
  return ends_with(key, ".woff2") || ends_with(key, ".woff") || ends_with(key, ".ttf") ||
         ends_with(key, ".otf");
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

struct Entry {
  std::string key;
  std::string bytes;  // as stored (HTML pages rewritten)
};

std::map<std::string, Entry> read_tree(const fs::path& dist) {
  if (!fs::is_directory(dist)) throw std::runtime_error("front-end build output not found: " + dist.string());
  std::map<std::string, Entry> entries;
  for (const auto& f : fs::recursive_directory_iterator(dist)) {
    if (!f.is_regular_file()) continue;
    std::string key = "/" + fs::relative(f.path(), dist).generic_string();
    entries[key] = Entry{key, gen::read_file(f.path())};
  }
  return entries;
}

int run(const fs::path& dist, const fs::path& output, const fs::path& stand_in) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  std::map<std::string, Entry> entries = read_tree(dist);
  fs::path source = dist;
  if (entries.empty() && !stand_in.empty()) {
    source = stand_in;
    std::fprintf(stderr, "embedded files: the front end built no files yet; embedding the stand-in %s\n",
                 stand_in.string().c_str());
    entries = read_tree(stand_in);
  }
  if (entries.empty()) throw std::runtime_error("the front-end build output is empty: " + dist.string());

  std::vector<std::string> problems;
  std::set<std::string> referenced;
  std::map<std::string, std::vector<std::string>> page_sources;
  auto check = [&](const std::string& from, const std::vector<std::string>& refs) {
    for (const std::string& r : refs) {
      auto key = resolve(from, r);
      if (!key) continue;
      referenced.insert(*key);
      if (!entries.count(*key))
        problems.push_back(from + " refers to " + r + ", which is not in the build output");
    }
  };

  for (auto& [key, e] : entries) {
    if (ends_with(key, ".html")) {
      Page page = parse_page(e.bytes);
      e.bytes = std::move(page.text);
      check(key, page.references);
      auto& sources = page_sources[key];
      for (const std::string& s : page.inline_scripts) sources.push_back(script_source(s));
      std::sort(sources.begin(), sources.end());
    } else if (ends_with(key, ".css")) {
      check(key, css_references(e.bytes));
    } else if (ends_with(key, ".js") || ends_with(key, ".mjs")) {
      check(key, js_references(e.bytes));
    }
  }
  for (const auto& [key, e] : entries) {
    if (is_font(key) && !referenced.count(key)) problems.push_back(key + " is a font that nothing refers to");
  }
  if (!problems.empty()) {
    for (const std::string& p : problems) std::fprintf(stderr, "embedded files: %s\n", p.c_str());
    return 1;
  }

  std::vector<std::string> script_hashes;
  for (const auto& [key, e] : entries) {
    if (ends_with(key, ".js")) script_hashes.push_back(script_source(e.bytes));
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  std::string cpp;
  cpp += "// Generated by lumarel_gen_embedded from the front end's build output. Do not edit.\n";
  cpp += "#include \"context/embedded.hpp\"\n\nnamespace lumarel_lib {\nnamespace {\n\n";
  std::size_t n = 0;
  for (const auto& [key, e] : entries) {
    cpp += "// " + key + "\nconstexpr std::uint8_t BODY_" + std::to_string(n++) + "[] = {\n";
    cpp += gen::cpp_bytes(compress(e.bytes));
    cpp += "};\n";
  }
  cpp += "\nconstexpr EmbeddedFile FILES[] = {\n";
  n = 0;
  for (const auto& [key, e] : entries) {
    cpp += "    {" + gen::cpp_string(key) + ", BODY_" + std::to_string(n++) + "},\n";
  }
  cpp += "};\n\n";
  cpp += "constexpr std::string_view SCRIPT_HASHES[] = {\n";
  for (const std::string& h : script_hashes) cpp += "    " + gen::cpp_string(h) + ",\n";
  if (script_hashes.empty()) cpp += "    \"\",\n";
  cpp += "};\n\n";
  n = 0;
  for (const auto& [page, sources] : page_sources) {
    if (sources.empty()) {
      ++n;
      continue;
    }
    cpp += "constexpr std::string_view PAGE_" + std::to_string(n++) + "[] = {\n";
    for (const std::string& s : sources) cpp += "    " + gen::cpp_string(s) + ",\n";
    cpp += "};\n";
  }
  cpp += "\nconstexpr PageHashes PAGES[] = {\n";
  n = 0;
  for (const auto& [page, sources] : page_sources) {
    std::string list = sources.empty() ? "{}" : "PAGE_" + std::to_string(n);
    cpp += "    {" + gen::cpp_string(page) + ", " + list + "},\n";
    ++n;
  }
  if (page_sources.empty()) cpp += "    {\"\", {}},\n";
  cpp += "};\n\n}  // namespace\n\n";
  cpp += "EmbeddedFiles EmbeddedFiles::built_in() {\n";
  cpp += "  return EmbeddedFiles(FILES, std::span<const std::string_view>(SCRIPT_HASHES, " +
         std::to_string(script_hashes.size()) + "),\n";
  cpp += "                       std::span<const PageHashes>(PAGES, " + std::to_string(page_sources.size()) +
         "));\n}\n\n}  // namespace lumarel_lib\n";
  gen::write_if_changed(output, cpp);
  // Which folder the table came from, for the tests that compare it with its sources.
  fs::path source_note = output;
  source_note.replace_extension(".source");
  gen::write_if_changed(source_note, fs::absolute(source).string() + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <front-end build output> <output .cpp> [<stand-in>]\n", argv[0]);
    return 2;
  }
  try {
    return run(argv[1], argv[2], argc == 4 ? argv[3] : "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embedded files: %s\n", e.what());
    return 1;
  }
}
