// Runs the keyboard helper daemon as a real process over the simulated HID world, for the python
// tests. The world is steered through standard input, one command a line, each acknowledged
// with "ok" (or "error ...") on the file descriptor given by --ack-fd:
//   press D U | release D U | tap D U   key usage U on device D (keyboard page)
//   access granted|denied|unknown       Input Monitoring
//   hold D 0|1                          another program holds device D exclusively
//   fail D CODE | failmanager CODE      opens of device D / of managers return CODE (hex)
// Options: --socket P --console P [--time-limit-ms N] [--access A] [--ack-fd N]
//          [--seat absent|none|UID]  logind's answer for seat0 (absent: no logind, the default)
//          [--keyboard "product|transport|vendor|product id|location"]...  (numbers in hex)
//          [--max-connections N] [--max-queued-bytes N]
//          [--clock frozen]  the daemon's clock never moves: a timed wait of its lasts for ever
// Standard output and standard error are the daemon's own. When the daemon stops (on SIGTERM),
// the driver writes "threads left N" on the ack descriptor: how many threads the daemon started
// are still there once it returned.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keylock/helper/daemon.hpp"
#include "lumarel/testing/threads.hpp"
#include "platform/clock.hpp"
#include "platform/hid.hpp"
#include "platform/login.hpp"
#include "platform/paths.hpp"
#include "platform/sim/hid.hpp"
#include "platform/sim/login.hpp"

namespace {

platform::hid::Access access_from(const std::string& text) {
  if (text == "granted") return platform::hid::Access::Granted;
  if (text == "denied") return platform::hid::Access::Denied;
  return platform::hid::Access::Unknown;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

void ack(int fd, const std::string& text) {
  std::string line = text + "\n";
  if (fd >= 0 && ::write(fd, line.data(), line.size()) < 0) std::abort();
}

std::string run_command(platform::sim::HidWorld& world, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "access") {
    std::string value;
    in >> value;
    world.set_access(access_from(value));
    return "ok";
  }
  if (verb == "failmanager") {
    std::string code;
    in >> code;
    world.fail_manager_open(static_cast<platform::hid::Return>(std::stoul(code, nullptr, 16)));
    return "ok";
  }
  if (verb == "fail") {
    std::size_t device = 0;
    std::string code;
    in >> device >> code;
    world.fail_open(device, static_cast<platform::hid::Return>(std::stoul(code, nullptr, 16)));
    return "ok";
  }
  std::size_t device = 0;
  unsigned value = 0;
  if (!(in >> device >> value)) return "error bad command: " + line;
  if (verb == "press")
    world.press(device, value);
  else if (verb == "release")
    world.release(device, value);
  else if (verb == "tap") {
    world.press(device, value);
    world.release(device, value);
  } else if (verb == "hold")
    world.hold_elsewhere(device, value != 0);
  else
    return "error bad command: " + line;
  return "ok";
}

// Threads now that are not in before; a joined thread leaves the list a moment after its join,
// so this waits a little for the count to settle.
std::size_t threads_left(const std::vector<std::string>& before) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> left;
  for (;;) {
    const auto now = lumarel::testing::thread_ids();
    left.clear();
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(left));
    if (left.empty() || std::chrono::steady_clock::now() > end) return left.size();
    ::poll(nullptr, 0, 10);
  }
}

// Carries out the commands on standard input until it ends or stop_fd becomes readable.
void steer(platform::sim::HidWorld& world, int ack_fd, int stop_fd) {
  pollfd polled[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  std::string pending;
  char chunk[4096];
  for (;;) {
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[1].revents != 0) return;
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      polled[0].fd = -1;  // input ended: wait for the stop alone
      continue;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      ack(ack_fd, run_command(world, pending.substr(0, lf)));
      pending.erase(0, lf + 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::Paths paths;
  keylock::mac_helper::DaemonOptions options;
  auto world = std::make_shared<platform::sim::HidWorld>();
  int ack_fd = -1;
  platform::login::SeatAnswer seat;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--socket")
      paths.socket = value;
    else if (flag == "--console")
      paths.console = value;
    else if (flag == "--time-limit-ms")
      options.time_limit = std::chrono::milliseconds(std::stoll(value));
    else if (flag == "--access")
      world->set_access(access_from(value));
    else if (flag == "--ack-fd")
      ack_fd = std::stoi(value);
    else if (flag == "--max-connections")
      options.max_connections = std::stoul(value);
    else if (flag == "--max-queued-bytes")
      options.max_queued_bytes = std::stoul(value);
    else if (flag == "--clock" && value == "frozen")
      platform::set_clock(std::make_shared<platform::ManualClock>());
    else if (flag == "--seat") {
      seat.logind = value != "absent";
      if (seat.logind && value != "none") seat.active_user = static_cast<uid_t>(std::stoul(value));
    } else if (flag == "--keyboard") {
      auto f = split(value, '|');
      if (f.size() != 5) return 2;
      world->add_device(platform::sim::keyboard_spec(f[0], f[1], std::stoll(f[2], nullptr, 16),
                                                     std::stoll(f[3], nullptr, 16),
                                                     std::stoll(f[4], nullptr, 16)));
    } else {
      return 2;
    }
  }
  platform::set_paths(paths);
  platform::hid::install(world);
  // The host's own logind never decides who may talk to the daemon under test.
  platform::login::install(std::make_shared<platform::sim::Seats>(seat));

  // Whatever a runtime starts along with a process's first thread is there before the count.
  std::thread([] {}).join();
  const std::vector<std::string> before = lumarel::testing::thread_ids();
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return 2;
  std::thread steering([world, ack_fd, stop_fd = stop[0]] { steer(*world, ack_fd, stop_fd); });

  const int code = keylock::mac_helper::run_daemon(options);
  if (::write(stop[1], "x", 1) != 1) std::abort();
  steering.join();
  if (code == 0) ack(ack_fd, "threads left " + std::to_string(threads_left(before)));
  return code;
}
