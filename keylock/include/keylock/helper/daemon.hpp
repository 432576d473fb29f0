#pragma once
// The privileged keyboard helper daemon: listens on the helper socket, seizes the keyboards for
// one client at a time, streams their keys back and runs cleaning watches.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "keylock/helper/protocol.hpp"

namespace keylock::mac_helper {

// What differs between the installed daemon and one under test. The socket and console paths
// come from platform::paths().
struct DaemonOptions {
  // How long a lock lasts after its "locked" reply.
  std::chrono::nanoseconds time_limit = TIME_LIMIT;
  // Bytes of replies and events a connection may have waiting for its peer to read them; past
  // this the peer counts as gone, its connection ends and its lock is released.
  std::size_t max_queued_bytes = 256 * 1024;
  // Connections served at once; 0: as many as the descriptor limit leaves room for, at most 64.
  // At the limit the connection that has been silent longest without holding a lock or a watch
  // makes way for a newcomer.
  std::size_t max_connections = 0;
  // A connection without a lock or a watch whose peer sends nothing for this long is closed.
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(10);
  // Ends the process with a status so that launchd starts it again. Empty: flush standard
  // error and end the process at once.
  std::function<void(int status)> exit_process;
  // Writes one standard-error line (given without its line feed). Empty: standard error.
  std::function<void(std::string_view line)> log;
  // Called once the daemon listens, with a function that stops it: run_daemon then ends every
  // connection, joins every thread it started and returns 0. For tests and benchmarks that run it
  // in-process; a daemon without it stops the same way on SIGTERM (and removes its socket).
  std::function<void(std::function<void()> stop)> on_listening;
};

// Runs the daemon until it is stopped (0) or the process exits. Returns 1 when not root or the
// socket cannot be bound (after writing why to standard error).
int run_daemon();
int run_daemon(DaemonOptions options);

}  // namespace keylock::mac_helper
