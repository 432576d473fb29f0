// Generates the constants of the application context from app/config/.
//
//   lumarel_gen_context <config folder> <updater public-key file> <update CDN host>
//                       <release host> <release account> <output .cpp>
//
// Reads the project configuration (lumarel.conf.json), the shell's permission manifests
// (shell-permissions.json) and the one capability (capabilities/default.json), resolves the
// capability into the table of allowed shell commands, decodes the first bundle icon into
// RGBA, and writes it all as C++ constants.

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "png.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string lit(std::string_view s) { return gen::cpp_string(s); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign public-key file: an untrusted comment line, then base64 of "Ed", an 8-byte key
// id and a 32-byte Ed25519 key.
void check_minisign_pubkey(const std::string& file) {
  auto nl = file.find('\n');
  if (file.rfind("untrusted comment:", 0) != 0 || nl == std::string::npos) {
    throw std::runtime_error("the updater public key is not a minisign public-key file");
  }
  std::string line = file.substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  unsigned char raw[64];
  std::size_t len = 0;
  if (sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 42 || raw[0] != 'E' || raw[1] != 'd') {
    throw std::runtime_error("the updater public key does not hold an Ed25519 minisign key");
  }
}

struct Manifests {
  json doc;
  // "core:window" -> its commands and default set
  std::map<std::string, json> by_name;
};

std::string family_of(const std::string& manifest) {
  return manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
}

std::string permission_id(const std::string& command, bool allow) {
  return std::string(allow ? "allow-" : "deny-") + replace_all(command, "_", "-");
}

// Resolves a capability permission ("core:default", "core:window:allow-start-dragging") into
// allowed and denied "<family>|<command>" names.
void resolve(const Manifests& m, const std::string& ref, std::set<std::string>& allowed,
             std::set<std::string>& denied, int depth = 0) {
  if (depth > 8) throw std::runtime_error("permission sets refer to each other in a loop: " + ref);
  auto colon = ref.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("permission without a manifest: " + ref);
  std::string manifest = ref.substr(0, colon), id = ref.substr(colon + 1);
  auto it = m.by_name.find(manifest);
  if (it == m.by_name.end()) throw std::runtime_error("unknown permission manifest: " + manifest);
  const json& man = it->second;
  if (id == "default") {
    for (const auto& entry : man.at("default")) {
      std::string e = entry.get<std::string>();
      resolve(m, e.find(':') == std::string::npos ? manifest + ":" + e : e, allowed, denied, depth + 1);
    }
    return;
  }
  for (const auto& c : man.at("commands")) {
    std::string command = c.get<std::string>();
    for (bool allow : {true, false}) {
      if (permission_id(command, allow) == id) {
        (allow ? allowed : denied).insert(family_of(manifest) + "|" + command);
        return;
      }
    }
  }
  throw std::runtime_error("unknown permission: " + ref);
}

int run(const std::vector<std::string>& args) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  fs::path config_dir = args[0];
  json conf = json::parse(gen::read_file(config_dir / "lumarel.conf.json"));
  json capability = json::parse(gen::read_file(config_dir / "capabilities" / "default.json"));
  Manifests m{json::parse(gen::read_file(config_dir / "shell-permissions.json")), {}};
  for (const auto& man : m.doc.at("manifests")) m.by_name[man.at("name").get<std::string>()] = man;

  std::string pubkey_file = gen::read_file(args[1]);
  check_minisign_pubkey(pubkey_file);
  const std::map<std::string, std::string> settings = {{"{updateCdnHost}", args[2]},
                                                       {"{releaseHost}", args[3]},
                                                       {"{releaseAccount}", args[4]},
                                                       {"{updaterPubkey}", base64(pubkey_file)}};
  auto setting = [&](std::string text) {
    for (const auto& [k, v] : settings) text = replace_all(text, k, v);
    if (text.find('{') != std::string::npos) throw std::runtime_error("unfilled build setting in " + text);
    return text;
  };

  const json& security = conf.at("app").at("security");
  const json& updater = conf.at("plugins").at("updater");
  const json& bundle_icons = conf.at("bundle").at("icon");
  gen::Rgba icon = gen::decode_png(gen::read_file(config_dir / bundle_icons.at(0).get<std::string>()));

  std::set<std::string> allowed, denied;
  for (const auto& p : capability.at("permissions")) resolve(m, p.get<std::string>(), allowed, denied);
  for (const std::string& d : denied) allowed.erase(d);

  std::string cpp = "// Generated by lumarel_gen_context from app/config/. Do not edit.\n";
  cpp += "#include \"context/generated.hpp\"\n\nnamespace lumarel_lib::generated {\n\n";
  auto str = [&](const char* name, const std::string& v) {
    cpp += "const std::string_view " + std::string(name) + " = " + lit(v) + ";\n";
  };
  auto flag = [&](const char* name, bool v) {
    cpp += "const bool " + std::string(name) + " = " + (v ? "true" : "false") + ";\n";
  };
  auto list = [&](const std::string& name, const std::vector<std::string>& items) {
    cpp += "constexpr std::string_view " + name + "_ITEMS[] = {";
    for (const auto& i : items) cpp += lit(i) + ", ";
    if (items.empty()) cpp += "\"\"";
    cpp += "};\nconst std::span<const std::string_view> " + name + "(" + name + "_ITEMS, " +
           std::to_string(items.size()) + ");\n";
  };
  str("PRODUCT_NAME", conf.at("productName"));
  str("VERSION", conf.at("version"));
  str("IDENTIFIER", conf.at("identifier"));
  str("DEV_URL", conf.at("build").at("devUrl"));
  str("FRONTEND_DIST", conf.at("build").at("frontendDist"));
  flag("MACOS_PRIVATE_API", conf.at("app").at("macOSPrivateApi"));
  flag("GLOBAL_API", conf.at("app").at("withGlobalApi"));
  str("CSP", security.at("csp"));
  flag("FREEZE_PROTOTYPE", security.at("freezePrototype"));
  flag("POLICY_CHANGES_ALLOWED", security.at("policyChangesAllowed"));
  flag("ASSET_PROTOCOL", security.at("assetProtocol").at("enable"));
  list("BUNDLE_ICONS", bundle_icons.get<std::vector<std::string>>());
  str("LICENCE", conf.at("bundle").at("license"));
  std::vector<std::string> endpoints;
  for (const auto& e : updater.at("endpoints")) {
    endpoints.push_back(setting(e.get<std::string>()));
    if (endpoints.back().rfind("https://", 0) != 0)
      throw std::runtime_error("updater endpoints must use HTTPS");
  }
  list("UPDATER_ENDPOINTS", endpoints);
  str("UPDATER_PUBKEY", setting(updater.at("pubkey")));
  str("UPDATER_INSTALL_MODE", updater.at("windows").at("installMode"));
  str("PACKAGE_NAME", conf.at("package").at("name"));
  str("DESCRIPTION", conf.at("package").at("description"));
  str("AUTHORS", conf.at("package").at("authors"));

  // Manifests.
  cpp += "\nnamespace {\n";
  std::size_t n = 0;
  std::string manifest_list;
  for (const auto& man : m.doc.at("manifests")) {
    std::string idx = std::to_string(n++);
    cpp += "constexpr Permission PERMISSIONS_" + idx + "[] = {";
    std::size_t count = 0;
    for (const auto& c : man.at("commands")) {
      std::string command = c.get<std::string>();
      for (bool allow : {true, false}) {
        cpp += "{" + lit(permission_id(command, allow)) + ", " + lit(command) + ", " +
               (allow ? "true" : "false") + "}, ";
        ++count;
      }
    }
    if (count == 0) cpp += "{}";
    cpp += "};\nconstexpr std::string_view DEFAULT_" + idx + "[] = {";
    for (const auto& d : man.at("default")) cpp += lit(d.get<std::string>()) + ", ";
    if (man.at("default").empty()) cpp += "\"\"";
    cpp += "};\n";
    manifest_list += "    {" + lit(man.at("name").get<std::string>()) + ", {PERMISSIONS_" + idx + ", " +
                     std::to_string(count) + "}, {DEFAULT_" + idx + ", " +
                     std::to_string(man.at("default").size()) + "}},\n";
  }
  cpp += "constexpr Manifest MANIFEST_ITEMS[] = {\n" + manifest_list + "};\n";
  std::vector<std::string> windows = capability.at("windows").get<std::vector<std::string>>();
  cpp += "constexpr std::string_view WINDOWS[] = {";
  for (const auto& w : windows) cpp += lit(w) + ", ";
  cpp += "};\nconstexpr TableEntry TABLE_ITEMS[] = {\n";
  bool local = capability.at("local").get<bool>();
  for (const std::string& a : allowed) {
    cpp += "    {" + lit(a) + ", " + (local ? "true" : "false") + ", {WINDOWS, " +
           std::to_string(windows.size()) + "}},\n";
  }
  cpp += "};\n";
  cpp += "constexpr std::uint8_t ICON_BYTES[] = {\n" +
         gen::cpp_bytes(
             std::string_view(reinterpret_cast<const char*>(icon.pixels.data()), icon.pixels.size())) +
         "};\n}  // namespace\n\n";
  cpp += "const std::span<const Manifest> MANIFESTS(MANIFEST_ITEMS, " + std::to_string(n) + ");\n";
  cpp += "const std::span<const TableEntry> COMMAND_TABLE(TABLE_ITEMS, " + std::to_string(allowed.size()) +
         ");\n";
  cpp += "const std::uint32_t ICON_WIDTH = " + std::to_string(icon.width) + ";\n";
  cpp += "const std::uint32_t ICON_HEIGHT = " + std::to_string(icon.height) + ";\n";
  cpp += "const std::span<const std::uint8_t> ICON_RGBA(ICON_BYTES);\n";
  cpp += "\n}  // namespace lumarel_lib::generated\n";
  gen::write_if_changed(args[5], cpp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: %s <config folder> <updater public-key file> <update CDN host> <release host> "
                 "<release account> <output .cpp>\n",
                 argv[0]);
    return 2;
  }
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "application context: %s\n", e.what());
    return 1;
  }
}
