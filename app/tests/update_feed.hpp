#pragma once
// A loopback HTTPS update feed for the updater's tests: python's server (app/tests/fixtures/
// https_server.py) over a folder, a throwaway self-signed certificate, and downloads signed by
// the minisign tool with throwaway keys.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lumarel/testing/files.hpp"
#include "updater.hpp"
#include "webshell/types.hpp"

extern char** environ;

namespace lumarel_lib::testing {

namespace fs = std::filesystem;
using updates::UpdaterConfig;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
inline int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A folder with a minisign key pair, a certificate and a server for the folder "www".
class Feed {
  lumarel::testing::TempDir tmp_{"lumarel-updater"};

 public:
  fs::path dir = tmp_.path();
  fs::path www;
  int port = 0;

  Feed() {
    www = dir / "www";
    fs::create_directories(www);
    EXPECT_EQ(sh("minisign -G -W -p " + quote((dir / "key.pub").string()) + " -s " +
                 quote((dir / "key.sec").string())),
              0);
    EXPECT_EQ(sh("minisign -G -W -p " + quote((dir / "other.pub").string()) + " -s " +
                 quote((dir / "other.sec").string())),
              0);
    EXPECT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                 "subjectAltName=IP:127.0.0.1 -keyout " +
                 quote((dir / "tls.key").string()) + " -out " + quote((dir / "tls.crt").string())),
              0);
    start_server();
  }
  ~Feed() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
  }

  // The signature file text of `data` made with the key `key` ("key" or "other"), its trusted
  // comment naming the release as releases are signed; nullopt: the tool's own comment.
  std::string sign(const std::string& data, const std::string& key = "key", bool legacy = false,
                   const std::optional<std::string>& comment = "lumarel 1.2.0") {
    const auto file = dir / "to-sign";
    write_file(file, data);
    EXPECT_EQ(sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                 quote((dir / (key + ".sec")).string()) + " -m " + quote(file.string()) +
                 (comment ? " -t " + quote(*comment) : std::string())),
              0);
    return read_file(dir / "to-sign.minisig");
  }
  std::string public_key(const std::string& key = "key") const { return read_file(dir / (key + ".pub")); }

  // Publishes a download and a manifest offering it.
  void publish(const std::string& manifest_path, const std::string& version, const std::string& download,
               const std::string& signature, std::optional<std::string> notes = std::nullopt) {
    write_file(www / "download.bin", download);
    webshell::Json manifest = {{"version", version}, {"url", url("download.bin")}, {"signature", signature}};
    if (notes) manifest["notes"] = *notes;
    fs::create_directories((www / manifest_path).parent_path());
    write_file(www / manifest_path, manifest.dump());
  }

  // Publishes version 1.2.0 of `program`, whose download the server sends only half of until the
  // file "release-held" appears in `dir` (it notes each such request in "held.log").
  void publish_held(const std::string& program) {
    write_file(www / "download.bin", program);
    fs::create_directories(www / "cdn");
    write_file(
        www / "cdn/latest.json",
        webshell::Json{{"version", "1.2.0"}, {"url", url("held/download.bin")}, {"signature", sign(program)}}
            .dump());
  }

  UpdaterConfig config(const std::string& current = "1.1.0") const {
    UpdaterConfig c;
    c.endpoints = {url("cdn/latest.json"), url("releases/latest.json")};
    c.pubkey = base64(public_key());
    c.current_version = current;
    c.target = dir / "installed";
    c.ca_file = (dir / "tls.crt").string();
    return c;
  }

 private:
  pid_t pid_ = -1;

  void start_server() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(LUMAREL_SOURCE_DIR) + "/app/tests/fixtures/https_server.py";
    std::vector<std::string> args = {"python3", script, www.string(), (dir / "tls.crt").string(),
                                     (dir / "tls.key").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = std::atoi(line.c_str());
    ASSERT_GT(port, 0) << "the server printed no port";
  }
};

// The lines of a file the server notes what it did in.
inline std::vector<std::string> noted(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace lumarel_lib::testing
