#pragma once
// Serving the embedded files to the webviews under the application's own origin.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded.hpp"
#include "platform/expected.hpp"

namespace lumarel_lib {

// The origin of every page of the application (custom scheme, see the shell).
inline constexpr std::string_view APP_ORIGIN = "lumarel://localhost";

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  std::string key;  // the table key that was served, e.g. "/index.html"
  Bytes body;
  std::string content_type;
  // "Access-Control-Allow-Origin" always; "Content-Security-Policy" for HTML pages.
  std::vector<Header> headers;

  // The value of a header (names compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Answers a request for `url` (a full URL of the application's origin, as the webview sends it) from
// the embedded files, with `policy` as the configured content security policy. The error is
// the asset-not-found message.
platform::Expected<Response, std::string> serve(const EmbeddedFiles& files, std::string_view policy,
                                                std::string_view url);

// Step one of serving: query and fragment cut, origin removed, one trailing "/" removed,
// percent-decoded as UTF-8 (invalid sequences replaced), "index.html" when empty, otherwise
// without its leading "/".
std::string request_path(std::string_view url);

// The content type of served bytes: sniffed where recognisable (never for ".svg" paths),
// otherwise from the extension of `path`.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

// The policy of one served page: the configured policy with the page's nonces and hashes added
// to "script-src" and "style-src".
struct PageSources {
  std::vector<std::string> script_nonces;
  std::vector<std::string_view> script_hashes;
  std::vector<std::string> style_nonces;
  std::vector<std::string_view> style_hashes;
};
std::string page_policy(std::string_view configured, const PageSources& sources);

// Placeholders a page may carry; each one is replaced by a fresh nonce when the page is served.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__LM_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__LM_STYLE_NONCE__";

}  // namespace lumarel_lib
