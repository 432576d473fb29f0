// The serving rule's path handling on any URL: it never crashes, always gives UTF-8, serves only
// what follows the exact origin "lumarel://localhost" (anything else is the panel page), and for
// URLs without escapes agrees with the rule written out plainly.

#include <string>
#include <string_view>

#include "context/serve.hpp"
#include "reference.hpp"

namespace {

// The rule for URLs that hold no "%": cut query and fragment, take what follows the exact
// origin, drop one trailing and then one leading "/", "index.html" when nothing is left.
std::string plain_rule(std::string_view url) {
  const std::string_view origin = "lumarel://localhost";
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  if (url.size() >= origin.size() && url.substr(0, origin.size()) == origin &&
      (url.size() == origin.size() || url[origin.size()] == '/'))
    path = url.substr(origin.size());
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::string path = lumarel_lib::request_path(url);
  FUZZ_CHECK(fuzz_ref::is_utf8(path));
  if (url.find('%') == std::string_view::npos && fuzz_ref::is_utf8(url)) FUZZ_CHECK(path == plain_rule(url));
  // Escapes never reach past the origin: a URL of another origin is the panel page.
  const std::string_view origin = "lumarel://localhost";
  const std::string_view cut = url.substr(0, url.find_first_of("?#"));
  if (cut.substr(0, origin.size()) != origin || (cut.size() > origin.size() && cut[origin.size()] != '/'))
    FUZZ_CHECK(path == "index.html");
  return 0;
}
