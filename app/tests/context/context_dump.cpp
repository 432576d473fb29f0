// Prints what the program carries, for the python cross-checks:
//   context_dump files <folder>  writes each compressed body to <folder>/<key>.br and prints
//                                the table as JSON (keys, script hashes, page hashes, dist)
//   context_dump icon <file>     writes the default window icon's RGBA bytes
//   context_dump context         prints the configuration, package and permission table

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The dist line is the first line of the file named by LUMAREL_EMBEDDED_SOURCE_NOTE, and it stays
// empty if that file cannot be read. Each embedded body is written to its own file and listed with
// its key, path and size. The script hashes and each page's source hashes follow.
int dump_files(const fs::path& dir) {
  auto files = lumarel_lib::EmbeddedFiles::built_in();
  std::ifstream note(LUMAREL_EMBEDDED_SOURCE_NOTE);
  std::string dist;
  std::getline(note, dist);
  json out = {{"dist", dist},
              {"files", json::array()},
              {"script_hashes", json::array()},
              {"page_hashes", json::object()}};
  for (const auto& f : files.iterate()) {
    // substr(1) drops the key's first character, so "/index.html" becomes <folder>/index.html.br.
    // Keys with further slashes need their parent folders created first.
    fs::path body = dir / (std::string(f.key.substr(1)) + ".br");
    fs::create_directories(body.parent_path());
    // Binary mode writes the body's bytes unchanged, with no newline translation.
    std::ofstream(body, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.body.data()), static_cast<std::streamsize>(f.body.size()));
    out["files"].push_back({{"key", f.key}, {"body", body.string()}, {"size", f.body.size()}});
  }
  for (auto h : files.script_hashes()) out["script_hashes"].push_back(h);
  for (const auto& p : files.page_hashes()) {
    out["page_hashes"][std::string(p.page)] = std::vector<std::string>(p.sources.begin(), p.sources.end());
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}

// This builds the same context the program runs with and writes the icon's raw RGBA bytes. The
// bytes alone do not give the shape, so the width and height are printed as JSON.
int dump_icon(const fs::path& file) {
  auto ctx = lumarel_lib::run::inner(lumarel_lib::EmbeddedFiles::built_in());
  const auto& icon = ctx.default_window_icon();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(icon.rgba.data()), static_cast<std::streamsize>(icon.rgba.size()));
  std::cout << json{{"width", icon.width}, {"height", icon.height}}.dump() << "\n";
  return 0;
}

int dump_context() {
  auto ctx = lumarel_lib::run::inner(lumarel_lib::EmbeddedFiles::built_in());
  const auto& c = ctx.config();
  const auto& p = ctx.package_info();
  json table = json::object();
  // Each command maps to its local-only flag and its window rules, rendered as text.
  for (const auto& [command, rule] : ctx.permissions().table()) {
    json windows = json::array();
    for (const auto& w : rule.windows) windows.push_back(w.text());
    table[command] = {{"local", rule.local_only}, {"windows", windows}};
  }
  json manifests = json::array();
  for (const auto& m : ctx.permissions().manifests()) {
    json perms = json::array();
    // Each permission becomes a three-element array in the order [identifier, command, allow].
    for (const auto& perm : m.permissions) perms.push_back({perm.identifier, perm.command, perm.allow});
    manifests.push_back({{"name", m.name},
                         {"permissions", perms},
                         {"default", std::vector<std::string>(m.default_set.begin(), m.default_set.end())}});
  }
  // nlohmann::json objects keep their keys sorted, so the printed order is alphabetical rather
  // than the order written here.
  json out = {
      {"productName", c.identity.product_name},
      {"version", c.identity.version},
      {"identifier", c.identity.identifier},
      {"devUrl", c.dev_url},
      {"frontendDist", c.frontend_dist},
      {"macOSPrivateApi", c.macos_private_api},
      {"withGlobalApi", c.global_api},
      {"csp", c.csp},
      {"freezePrototype", c.freeze_prototype},
      {"policyChangesAllowed", c.policy_changes_allowed},
      {"assetProtocol", c.asset_protocol},
      {"bundleIcons", c.bundle_icons},
      {"licence", c.licence},
      {"updater",
       {{"endpoints", c.updater.endpoints},
        {"pubkey", c.updater.pubkey},
        {"windows", {{"installMode", c.updater.windows_install_mode}}}}},
      {"package",
       {{"name", p.name},
        {"version", {p.version.major, p.version.minor, p.version.patch, p.version.pre, p.version.build}},
        {"authors", p.authors},
        {"description", p.description},
        {"packageName", p.package_name}}},
      {"manifests", manifests},
      {"table", table},
  };
  std::cout << out.dump(2) << "\n";
  return 0;
}

}  // namespace

// Each mode needs its exact argument count. "files" with no folder, or any extra argument, falls
// through to the usage text and exit code 2.
int main(int argc, char** argv) {
  // With no arguments `what` is empty, which matches no mode.
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "files" && argc == 3) return dump_files(argv[2]);
  if (what == "icon" && argc == 3) return dump_icon(argv[2]);
  if (what == "context" && argc == 2) return dump_context();
  std::fprintf(stderr, "usage: %s files <folder> | icon <file> | context\n", argv[0]);
  return 2;
}
