#include "updater.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "platform/files.hpp"

namespace lumarel_lib::updates {

namespace fs = std::filesystem;
using Failure = platform::Unexpected<std::string>;

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

Result<void> minisign_verify(std::string_view public_key_file, std::string_view signature_file,
                             std::string_view data) {
  if (!sodium_ready()) return Failure("the signature library cannot start");
  const auto key_lines = lines_of(public_key_file);
  if (key_lines.size() < 2) return Failure("the public key is not a minisign public key");
  const auto key = base64_decode(key_lines[1]);
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return Failure("the public key is not a minisign public key");

  const auto sig_lines = lines_of(signature_file);
  if (sig_lines.size() < 4 || sig_lines[2].rfind("trusted comment: ", 0) != 0)
    return Failure("the signature is not a minisign signature");
  const auto sig = base64_decode(sig_lines[1]);
  const auto global = base64_decode(sig_lines[3]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return Failure("the signature is not a minisign signature");
  if (sig->compare(0, 2, "ED") != 0) return Failure("the signature's algorithm is not accepted");
  if (sig->compare(2, 8, *key, 2, 8) != 0) return Failure("the signature was made with another key");

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data() + 10), hash, sizeof hash,
                                  pk) != 0)
    return Failure("the signature does not match the download");
  const std::string comment = sig_lines[2].substr(std::string_view("trusted comment: ").size());
  const std::string signed_comment = sig->substr(10) + comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0)
    return Failure("the signature's trusted comment does not match");
  return {};
}

Result<void> signed_for_version(std::string_view signature_file, std::string_view version) {
  constexpr std::string_view kPrefix = "trusted comment: ";
  // The comment is the third line of the file.
  std::string_view rest = signature_file;
  for (int skip = 0; skip < 2 && !rest.empty(); ++skip) {
    const auto lf = rest.find('\n');
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string mismatch = "the signature was made for another version than " + std::string(version);
  if (version.empty() || line.substr(0, kPrefix.size()) != kPrefix) return Failure(mismatch);
  std::string_view comment = line.substr(kPrefix.size());
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = std::min(comment.find_first_of(" \t"), comment.size());
    if (comment.substr(0, end) == version) return {};
    comment.remove_prefix(end);
  }
  return Failure(mismatch);
}

namespace {

// Dot-separated pre-release identifiers: numbers below texts, numbers by value.
int compare_pre(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      auto dot = s.find('.', start);
      parts.push_back(s.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  auto numeric = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  const auto pa = split(a), pb = split(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const bool na = numeric(pa[i]), nb = numeric(pb[i]);
    if (na && nb) {
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (pa[i] != pb[i]) {
      return pa[i] < pb[i] ? -1 : 1;
    }
  }
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

}  // namespace

std::optional<bool> newer_version(std::string_view offered, std::string_view current) {
  const auto a = parse_semver(offered), b = parse_semver(current);
  if (!a || !b) return std::nullopt;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return compare_pre(a->pre, b->pre) > 0;
}

namespace {

struct Transfer {
  std::string body;
  std::size_t most_bytes = 0;
  bool too_large = false;
  const std::function<void(std::size_t, std::optional<std::size_t>)>* progress = nullptr;
  CURL* curl = nullptr;
};

std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > t->most_bytes) {
    t->too_large = true;
    return 0;  // stops the transfer
  }
  t->body.append(ptr, size * n);
  if (t->progress && *t->progress) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t->progress)(size * n,
                   total >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(total)) : std::nullopt);
  }
  return size * n;
}

constexpr const char* kStoppedText = "stopped: the application is ending";

// Runs the transfer to its end, or until `stop` is requested: the wait for the network is one
// that a request wakes at once. The second value tells that the stop ended it.
std::pair<CURLcode, bool> perform(CURL* curl, const std::stop_token& stop) {
  CURLM* multi = curl_multi_init();
  if (!multi) return {CURLE_OUT_OF_MEMORY, false};
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return {CURLE_FAILED_INIT, false};
  }
  std::pair<CURLcode, bool> outcome{CURLE_OK, false};
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (bool done = false; !done;) {
      if (stop.stop_requested()) {
        outcome.second = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        outcome.first = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          outcome.first = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        outcome.first = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return outcome;
}

std::string size_text(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

platform::Expected<std::string, FetchFailure> https_get(
    const std::string& url, const std::string& ca_file, const TransferLimits& limits,
    const std::function<void(std::size_t, std::optional<std::size_t>)>& progress, std::stop_token stop) {
  using Fail = platform::Unexpected<FetchFailure>;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (url.rfind("https://", 0) != 0) return Fail(FetchFailure{false, "not an HTTPS address: " + url});
  if (stop.stop_requested()) return Fail(FetchFailure{false, url + ": " + kStoppedText});
  CURL* curl = curl_easy_init();
  if (!curl) return Fail(FetchFailure{false, "cannot start a download"});
  Transfer t;
  t.most_bytes = limits.most_bytes;
  t.progress = &progress;
  t.curl = curl;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that trickles its answer is given up at the total limit, or sooner when it stays
  // below the low speed for the slow time.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.slow_bytes_per_second));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.slow_time.count()));
  // An announced length past the bound is refused before any byte of the body.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.most_bytes));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  const auto [code, stopped] = perform(curl, stop);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (stopped) return Fail(FetchFailure{false, url + ": " + kStoppedText});
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return Fail(FetchFailure{false, url + ": larger than " + size_text(limits.most_bytes)});
  if (code == CURLE_OPERATION_TIMEDOUT)
    return Fail(FetchFailure{false, url + ": too slow (" + seconds_text(limits.total) +
                                        " at most, and at least " + size_text(limits.slow_bytes_per_second) +
                                        " a second)"});
  if (code != CURLE_OK)
    return Fail(FetchFailure{
        false, url + ": " + (error[0] ? std::string(error) : std::string(curl_easy_strerror(code)))});
  if (status != 200) return Fail(FetchFailure{true, url + ": HTTP status " + std::to_string(status)});
  return t.body;
}

platform::Expected<std::optional<Update>, CheckFailure> read_manifest(std::string_view body,
                                                                      std::string_view current_version) {
  using Fail = platform::Unexpected<CheckFailure>;
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    return Fail(CheckFailure{true, false, "not a JSON update manifest"});
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = text("version");
  if (!version) return Fail(CheckFailure{false, false, "the update manifest names no version"});
  const auto newer = newer_version(*version, current_version);
  if (!newer)
    return Fail(CheckFailure{false, false, "the update manifest's version is not a version: " + *version});
  if (!*newer) return std::optional<Update>();
  const auto url = text("url");
  const auto signature = text("signature");
  if (!url || !signature)
    return Fail(CheckFailure{false, false, "the update manifest names no download and signature"});
  if (url->rfind("https://", 0) != 0)
    return Fail(CheckFailure{false, false, "the update download is not HTTPS: " + *url});
  return std::optional<Update>(
      Update{*version, std::string(current_version), text("notes"), *url, *signature});
}

platform::Expected<std::optional<Update>, CheckFailure> Updater::check() const {
  using Fail = platform::Unexpected<CheckFailure>;
  std::string why;
  bool answered = false;
  for (const auto& endpoint : config_.endpoints) {
    auto body = https_get(endpoint, config_.ca_file, config_.manifest_limits, {}, stop_);
    if (!body) {
      answered = answered || body.error().answered;
      why += (why.empty() ? "" : "; ") + body.error().text;
      continue;
    }
    answered = true;
    auto read = read_manifest(*body, config_.current_version);
    // A body that is no manifest at all counts as none from this endpoint; the next is tried.
    if (!read && read.error().no_manifest) {
      why += (why.empty() ? "" : "; ") + endpoint + ": " + read.error().text;
      continue;
    }
    return read;
  }
  // Offline, or every server too slow: that is no answer about releases at all.
  if (!answered) return Fail(CheckFailure{false, true, "no update server could be reached: " + why});
  return Fail(CheckFailure{true, false, "no update manifest could be fetched: " + why});
}

Result<std::string> Updater::download(
    const Update& update,
    const std::function<void(std::size_t, std::optional<std::size_t>)>& progress) const {
  const auto key = base64_decode(config_.pubkey);
  if (!key) return Failure("the configured public key is not base64");
  auto bytes = https_get(update.url, config_.ca_file, config_.download_limits, progress, stop_);
  if (!bytes) return Failure(bytes.error().text);
  if (auto verified = minisign_verify(*key, update.signature, *bytes); !verified)
    return Failure("the download's signature is not valid: " + verified.error());
  return std::move(*bytes);
}

Result<void> Updater::install(const Update&, const std::string& bytes) const {
  const fs::path target = config_.target;
  if (target.empty()) return Failure("the installed program cannot be found");
  // Written as every replaced file is: a fresh file beside the program, never through a link,
  // executable and on disk before it is renamed over the program. Only the program file itself
  // is replaced: a link or anything else put at its path is refused and left as it is.
  platform::files::ReplaceOptions options;
  options.mode = 0755;
  options.only_over_regular_file = true;
  if (auto written = platform::files::replace_file(target, bytes, options); !written)
    return Failure(written.error());
  return {};
}

}  // namespace lumarel_lib::updates
