/*
 * Turns a webview request URL into a response from the embedded files. serve reduces the URL to a
 * path with request_path. It tries that path as a file, as a page and as a directory index before
 * falling back to the root index page, and sets the type by sniffing the bytes or from the
 * extension. In HTML pages every nonce placeholder is replaced by a fresh random number. Those
 * nonces and the file's script hashes are merged into the configured content security policy,
 * which is sent with the page.
 */
#include "context/serve.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "context/permissions.hpp"
#include "platform/text.hpp"

namespace lumarel_lib {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Ignores case for ASCII letters only, and the lengths must match first.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Needs two characters after the '%'. Example: "a%2Fb" decodes to "a/b", while "%zz" and a
    // trailing "%4" are copied unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits just consumed, and the decoded byte is never examined again, so
        // "%2541" yields "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// False when the buffer is too short to hold magic at offset at, so short files are never read
// past their end.
bool starts_with_bytes(std::span<const std::uint8_t> b, std::string_view magic, std::size_t at = 0) {
  if (b.size() < at + magic.size()) return false;
  return std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

std::optional<std::string_view> sniff_markup(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  // Leading whitespace bytes are skipped before looking for markup.
  while (i < bytes.size() &&
         (bytes[i] == 0x09 || bytes[i] == 0x0A || bytes[i] == 0x0C || bytes[i] == 0x0D || bytes[i] == 0x20)) {
    ++i;
  }
  std::string_view rest(reinterpret_cast<const char*>(bytes.data() + i), bytes.size() - i);
  static constexpr std::array<std::string_view, 17> HTML_OPENERS = {
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};
  for (std::string_view opener : HTML_OPENERS) {
    // An opener counts only when a space or '>' follows it, with case ignored. So "<a href"
    // matches, but "<blockquote>" does not match "<b", and a bare "<html" with nothing after it
    // matches nothing.
    if (rest.size() > opener.size() && iequals(rest.substr(0, opener.size()), opener)) {
      char end = rest[opener.size()];
      if (end == ' ' || end == '>') return "text/html";
    }
  }
  // The XML check is case-sensitive and needs no particular character after it.
  if (rest.substr(0, 5) == "<?xml") return "text/xml";
  return std::nullopt;
}

struct Signature {
  std::string_view magic;
  std::size_t offset;
  std::string_view type;
};

// Binary formats recognised by their first bytes.
constexpr std::array<Signature, 20> SIGNATURES = {{
    {"\x89PNG\r\n\x1a\n", 0, "image/png"},
    {"GIF87a", 0, "image/gif"},
    {"GIF89a", 0, "image/gif"},
    {"\xFF\xD8\xFF", 0, "image/jpeg"},
    {"WEBPVP", 8, "image/webp"},
    {std::string_view("\x00\x00\x01\x00", 4), 0, "image/vnd.microsoft.icon"},
    {"BM", 0, "image/bmp"},
    {"wOFF", 0, "application/font-woff"},
    {"wOF2", 0, "application/font-woff"},
    {std::string_view("\x00\x01\x00\x00", 4), 0, "application/font-woff"},
    {"OTTO", 0, "application/font-woff"},
    {"ttcf", 0, "application/font-woff"},
    {"%PDF-", 0, "application/pdf"},
    {"ftyp", 4, "video/mp4"},
    {"\x1A\x45\xDF\xA3", 0, "video/webm"},
    {"OggS", 0, "application/ogg"},
    {"ID3", 0, "audio/mpeg"},
    {"\x1F\x8B\x08", 0, "application/gzip"},
    {"PK\x03\x04", 0, "application/zip"},
    {std::string_view("\x00"
                      "asm",
                      4),
     0, "application/wasm"},
}};

// Table order decides, because the first matching signature wins. The text is sniffed for markup
// only when no signature matches.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> bytes) {
  for (const Signature& s : SIGNATURES) {
    if (starts_with_bytes(bytes, s.magic, s.offset)) {
      // "RIFF" containers: only WebP is an image we serve.
      if (s.offset == 8 && !starts_with_bytes(bytes, "RIFF")) continue;
      return s.type;
    }
  }
  return sniff_markup(bytes);
}

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ExtensionType, 16> EXTENSIONS = {{
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"bin", "application/octet-stream"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
}};

// Looks only at the text after the last dot, compared case-sensitively. No dot or an unlisted
// extension gives "text/html". Example: "app/main.JS" and "v1.2/readme" both give "text/html".
std::string_view type_from_extension(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string_view ext = path.substr(dot + 1);
  for (const ExtensionType& e : EXTENSIONS) {
    if (e.extension == ext) return e.type;
  }
  return "text/html";
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling until all eight bytes
  // are set, and an interrupted call is retried.
  while (got < sizeof value) {
    ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Serving a page with a guessable nonce would defeat the policy.
      std::fprintf(stderr, "could not get random bytes for a page nonce: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

// Replaces each placeholder with its own fresh nonce and returns the nonces.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    // Decimal text of a random 64-bit value, so each nonce is one to twenty digits long.
    std::string nonce = std::to_string(random_u64());
    page.replace(at, placeholder.size(), nonce);
    // Scanning resumes after the inserted nonce, so text already replaced is not searched again.
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The <= bound lets the text after the last ';' be read, or the whole policy when it has no ';'.
  // Empty parts, such as those from ";;", are skipped.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part =
        platform::text::trim(policy.substr(start, end - start), platform::text::kHtmlSpace);
    if (!part.empty()) {
      Directive d;
      std::size_t w = 0;
      bool first = true;
      while (w <= part.size()) {
        // Words are split on single spaces only, and empty words from runs of spaces are dropped.
        // The first word is the directive name and the rest are its sources.
        std::size_t sp = part.find(' ', w);
        if (sp == std::string_view::npos) sp = part.size();
        std::string_view word = part.substr(w, sp - w);
        if (!word.empty()) {
          if (first) {
            d.name = std::string(word);
            first = false;
          } else {
            d.sources.emplace_back(word);
          }
        }
        w = sp + 1;
      }
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

void extend_directive(std::vector<Directive>& policy, std::string_view name,
                      const std::vector<std::string>& nonces, const std::vector<std::string_view>& hashes) {
  // With nothing to add, the policy is left alone, so no directive is created and 'self' is not
  // inserted.
  if (nonces.empty() && hashes.empty()) return;
  // Names match exactly and case-sensitively, so when the policy repeats a directive only the
  // first copy is extended.
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  // A directive missing from the configured policy is appended at the end, so it holds only what
  // this call adds.
  if (it == policy.end()) {
    policy.push_back(Directive{std::string(name), {}});
    it = policy.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.insert(it->sources.begin(), "'self'");
  }
  for (const std::string& n : nonces) it->sources.push_back("'nonce-" + n + "'");
  for (std::string_view h : hashes) it->sources.emplace_back(h);
}

}  // namespace

// Returns the first header whose name matches, ignoring ASCII case. The pointer stays valid only
// while headers is not changed.
const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  // The origin exactly, as the permission check has it: "lumarel://localhostwelcome" is not ours.
  if (is_local_origin(url)) path = url.substr(APP_ORIGIN.size());
  // For any other origin, path stays empty and ends as "index.html". Only one trailing '/' is
  // removed, so "/app/" becomes "/app" and "/" becomes empty.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Decoding runs after the slash is trimmed, so an encoded "%2F" at the end survives as a real
  // "/".
  std::string decoded = platform::text::utf8_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
  // Sniffing is skipped for ".svg" paths, since an SVG starting with "<?xml" would otherwise be
  // typed "text/xml".
  if (!ends_with(path, ".svg")) {
    if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
  }
  return std::string(type_from_extension(path));
}

std::string page_policy(std::string_view configured, const PageSources& sources) {
  std::vector<Directive> policy = parse_policy(configured);
  // Script sources are extended before style sources, so missing directives are appended in that
  // order.
  extend_directive(policy, "script-src", sources.script_nonces, sources.script_hashes);
  extend_directive(policy, "style-src", sources.style_nonces, sources.style_hashes);
  std::string out;
  for (const Directive& d : policy) {
    // The output is rebuilt with "; " between directives and single spaces inside them, so the
    // configured spacing and empty parts are not kept.
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

platform::Expected<Response, std::string> serve(const EmbeddedFiles& files, std::string_view policy,
                                                std::string_view url) {
  const std::string path = request_path(url);
  // Tried in order, and the last one makes every unknown path fall back to the root index page.
  // Example: path "app" tries "/app", "/app.html", "/app/index.html", then "/index.html".
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                 std::string("/index.html")};

  for (const std::string& key : candidates) {
    std::optional<Bytes> bytes = files.get(key);
    if (!bytes) continue;

    Response r;
    r.key = key;
    // The extension comes from the request path, not the served key. For "app" served from
    // "/app/index.html" there is no dot, so bytes that cannot be sniffed are typed "text/html".
    r.content_type = content_type_for(path, *bytes);
    r.headers.push_back({"Access-Control-Allow-Origin", std::string(APP_ORIGIN)});
    // The key decides whether the file is a page, so the fallback index page also gets fresh
    // nonces and a policy header.
    if (ends_with(key, ".html")) {
      std::string page(bytes->begin(), bytes->end());
      PageSources sources;
      // Script placeholders are filled before style ones, and each occurrence gets its own nonce.
      sources.script_nonces = fill_nonces(page, SCRIPT_NONCE_PLACEHOLDER);
      sources.style_nonces = fill_nonces(page, STYLE_NONCE_PLACEHOLDER);
      // Only script hashes come from the file table, so style hashes stay empty here.
      sources.script_hashes = files.hashes(key);
      // The body becomes the page with its nonces filled in, so the served bytes differ on every
      // request.
      bytes->assign(page.begin(), page.end());
      r.headers.push_back({"Content-Security-Policy", page_policy(policy, sources)});
    }
    r.body = std::move(*bytes);
    return r;
  }
  // Reached only when even "/index.html" is missing, and the message carries the decoded path.
  return platform::unexpected("asset not found: " + path);
}

}  // namespace lumarel_lib
