#pragma once
// The helper daemon as its tests meet it: a private folder for its socket and the console it
// checks, and a client speaking its protocol.

#include <optional>
#include <stdexcept>
#include <string>

#include "keylock/helper/protocol.hpp"
#include "lumarel/testing/files.hpp"
#include "lumarel/testing/line_client.hpp"
#include "platform/paths.hpp"

namespace lumarel::testing {

// A private folder with the daemon's socket and a console file, installed as the helper's paths
// while it lives. Under /tmp, so the socket's path stays short enough for a socket address.
class DaemonFolder {
 public:
  DaemonFolder() : dir_("lkd", "/tmp") {
    if (dir_.path().empty()) throw std::runtime_error("no private folder for the daemon");
    platform::Paths p;
    p.socket = socket();
    p.console = dir_ / "console";
    write_file(p.console, "\n");
    paths_.emplace(p);
  }
  std::string socket() const { return dir_ / "s.sock"; }

 private:
  TempDir dir_;
  std::optional<platform::ScopedPaths> paths_;
};

// A connection to the daemon: requests out, reply and event lines back.
class DaemonClient : public LineClient {
 public:
  using LineClient::LineClient;
  using LineClient::send;
  void send(const keylock::mac_helper::Json& request) {
    LineClient::send(keylock::mac_helper::write_message(request));
  }
  std::string ask(const keylock::mac_helper::Json& request) {
    send(request);
    return line();
  }
};

}  // namespace lumarel::testing
