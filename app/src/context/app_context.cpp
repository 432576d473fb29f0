/*
 * Builds the application context from generated build-time constants. It copies them into Config
 * and PackageInfo and checks that the development URL starts with an HTTP scheme and that the
 * version parses as a semantic version. It also turns the generated command table into permission
 * rules and copies the icon bytes. Any such fault is a build fault, so it aborts with a message
 * instead of returning an error.
 */
#include "context/app_context.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "context/generated.hpp"

namespace lumarel_lib {

namespace {

// %.*s prints the view's exact bytes, since it need not end in a null.
[[noreturn]] void fatal(const char* what, std::string_view value) {
  std::fprintf(stderr, "application context: %s: %.*s\n", what, static_cast<int>(value.size()), value.data());
  std::abort();
}

// "0" and "42" pass, while "07" and "" fail. A value above the largest uint64, a sign or trailing
// text like "1a" fails through from_chars or the end check.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // No leading zeros, as in semantic versions.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Parts are separated by dots, each non-empty and made of ASCII letters, digits and '-': "rc.1"
// passes, while "rc..1" and "rc." fail. The loop ends once start moves past the end after the last
// part.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view part = s.substr(start, dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

std::vector<std::string> strings(std::span<const std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build is split off at the first '+', then pre at the first '-' of what remains, so
  // "1.0.0-rc-1+b.7" gives pre "rc-1" and build "b.7".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

AppContext::AppContext(Config config, PackageInfo package, Icon icon, PermissionAuthority permissions,
                       std::unique_ptr<EmbeddedFiles> assets)
    : config_(std::move(config)),
      package_(std::move(package)),
      icon_(std::move(icon)),
      permissions_(std::move(permissions)),
      assets_(std::move(assets)) {}

namespace run {

AppContext inner(const EmbeddedFiles& assets) {
  namespace g = generated;
  Config config;
  config.identity = {std::string(g::PRODUCT_NAME), std::string(g::VERSION), std::string(g::IDENTIFIER)};
  config.dev_url = std::string(g::DEV_URL);
  // rfind with position 0 only tests whether the text starts with the scheme.
  if (config.dev_url.rfind("http://", 0) != 0 && config.dev_url.rfind("https://", 0) != 0) {
    fatal("the development URL is not a URL", config.dev_url);
  }
  config.frontend_dist = std::string(g::FRONTEND_DIST);
  config.macos_private_api = g::MACOS_PRIVATE_API;
  config.global_api = g::GLOBAL_API;
  config.csp = std::string(g::CSP);
  config.freeze_prototype = g::FREEZE_PROTOTYPE;
  config.policy_changes_allowed = g::POLICY_CHANGES_ALLOWED;
  config.asset_protocol = g::ASSET_PROTOCOL;
  config.bundle_icons = strings(g::BUNDLE_ICONS);
  config.licence = std::string(g::LICENCE);
  config.updater = {strings(g::UPDATER_ENDPOINTS), std::string(g::UPDATER_PUBKEY),
                    std::string(g::UPDATER_INSTALL_MODE)};

  // Owns a copy of the view passed in, which the context keeps through the unique_ptr.
  auto boxed = std::make_unique<EmbeddedFiles>(assets);

  auto version = parse_semver(g::VERSION);
  if (!version) fatal("the version is not a semantic version", g::VERSION);
  PackageInfo package{std::string(g::PRODUCT_NAME), *version,
                      std::string(g::VERSION),      std::string(g::AUTHORS),
                      std::string(g::DESCRIPTION),  std::string(g::PACKAGE_NAME)};

  std::map<std::string, CommandRule, std::less<>> table;
  // Each window pattern must be non-empty; if a command appears twice, emplace keeps its first
  // rule.
  for (const generated::TableEntry& e : g::COMMAND_TABLE) {
    CommandRule rule;
    rule.local_only = e.local_only;
    for (std::string_view w : e.windows) {
      if (w.empty()) fatal("an empty window pattern in the command table", e.command);
      rule.windows.emplace_back(w);
    }
    table.emplace(std::string(e.command), std::move(rule));
  }
  PermissionAuthority permissions(g::MANIFESTS, std::move(table));

  Icon icon{g::ICON_WIDTH, g::ICON_HEIGHT,
            std::vector<std::uint8_t>(g::ICON_RGBA.begin(), g::ICON_RGBA.end())};

  return AppContext(std::move(config), std::move(package), std::move(icon), std::move(permissions),
                    std::move(boxed));
}

}  // namespace run

}  // namespace lumarel_lib
