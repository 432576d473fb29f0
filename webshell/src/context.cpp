/*
 * Serves the application's bundled files at its own origin and decides which shell commands a
 * window may run, both from the options held in o_. is_own_origin() is the gate for both: serve()
 * refuses foreign URLs, and check_shell_command() grants commands only to own-origin pages. Served
 * files get a content type from their extension plus CORS and, for HTML, CSP headers.
 */
#include "webshell/context.hpp"

#include <string_view>

#include "platform/text.hpp"

namespace webshell {

bool is_own_origin(const std::string& url) {
  const std::string_view origin = kOrigin;
  // A bare prefix match would also accept the origin followed by more host or port text, so the
  // character after it must begin a path, query or fragment, or the URL must end there.
  if (url.compare(0, origin.size(), origin) != 0) return false;
  if (url.size() == origin.size()) return true;
  const char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

Result<Served> StaticContext::serve(const std::string& url) const {
  if (!is_own_origin(url)) return platform::unexpected("asset not found: " + url);
  std::string path = url.substr(std::string_view(kOrigin).size());
  // Query and fragment are dropped before lookup, so "/app.js?v=2#x" looks up "/app.js".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  auto it = o_.files.find(path);
  if (it == o_.files.end()) return platform::unexpected("asset not found: " + path);
  Served s;
  s.body = it->second;
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so ext is the whole path; it starts
  // with '/', matches no known type and is served as application/octet-stream.
  auto ext = path.substr(path.rfind('.') + 1);
  static const std::map<std::string, std::string> types = {
      {"html", "text/html"},        {"js", "text/javascript"}, {"css", "text/css"},
      {"json", "application/json"}, {"png", "image/png"},      {"txt", "text/plain"}};
  auto t = types.find(ext);
  s.content_type = t == types.end() ? "application/octet-stream" : t->second;
  s.headers.emplace_back("Access-Control-Allow-Origin", kOrigin);
  if (ext == "html" && !o_.policy.empty()) s.headers.emplace_back("Content-Security-Policy", o_.policy);
  return s;
}

Result<void> StaticContext::check_shell_command(const std::string& command, const std::string& label,
                                                bool local) const {
  // Only a page at the own origin can be granted a shell command, and only on a window whose label
  // matches one of the window globs; every other case is refused with a message naming the command
  // and the window.
  if (local)
    for (auto& g : o_.window_globs)
      if (platform::text::glob_match(g, label)) return {};
  return platform::unexpected("shell:" + command + " not allowed on window \"" + label +
                              "\": no capability grants it");
}

}  // namespace webshell
