/*
 * Runs a program and captures its output. run_process spawns it with stdin fed from a string or
 * /dev/null. It then polls stdout, stderr, the input pipe and an optional wake pipe until the
 * three child pipes are all closed, and finally reaps the child for its exit code or signal. A
 * stop token that fires writes a byte to the wake pipe from its callback, which makes the loop end
 * the program and return early marked stopped, with whatever output had come in.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// Both ends start as -1, and the destructor closes whatever is still open, so every early return
// releases its descriptors.
struct Pipe {
  int fd[2] = {-1, -1};
  // O_CLOEXEC keeps every pipe end out of the child except those dup2 places on descriptors 0 to
  // 2.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Writes without letting a reader that went away raise SIGPIPE in this process.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  // The block holds for this thread only. A SIGPIPE raised by the write stays pending and is
  // drained by zero-timeout sigtimedwait calls before the old mask returns, so it is never
  // delivered. errno is saved because those calls may change it.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t put = ::write(fd, data, size);
  int saved = errno;
  if (put < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

std::string start_error(const std::string& program, int err) {
  return "could not start " + program + ": " + std::strerror(err);
}

// Sends SIGTERM and reaps the program if it ends within a second.
void end_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  do {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // Returns once the child is reaped, or on any error other than EINTR, such as no such child.
    if (got == pid || (got < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
}

}  // namespace

Expected<ProcessResult, std::string> run_process(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const ProcessOptions& options) {
  // A stop already requested spawns nothing and returns an empty result marked stopped.
  if (options.stop.stop_requested()) {
    ProcessResult stopped;
    stopped.stopped = true;
    return stopped;
  }
  Pipe out, err, in, wake;
  // The wake pipe exists only when the token can ever be stopped.
  if (!out.open() || !err.open() || (options.input && !in.open()) ||
      (options.stop.stop_possible() && !wake.open()))
    return unexpected(start_error(program, errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  // A child must not inherit our ignored SIGPIPE or blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn takes program as a path without searching PATH, and reports its error in rc rather
  // than errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(start_error(program, rc));

  // Closing our copies of the child's ends lets reads reach end of file once the child exits, and
  // lets the child see end of input.
  out.close_end(1);
  err.close_end(1);
  in.close_end(0);

  ProcessResult result;
  // Declared after the pipes, so it is gone before they close.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake.fd[1] >= 0) {
    // If a stop was requested after the check above, the callback runs here at once, and its byte
    // makes the first poll return.
    on_stop.emplace(options.stop, std::function<void()>([fd = wake.fd[1]] {
                      const char byte = 1;
                      (void)write_quietly(fd, &byte, 1);
                    }));
  }
  std::string input = options.input.value_or("");
  std::size_t written = 0;
  if (options.input) {
    ::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
    // Empty input closes the pipe at once, so the child reads end of file straight away.
    if (input.empty()) in.close_end(1);
  }
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
    pollfd pfds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    // The wake pipe, when present, always goes first, which is why pfds[0] is tested for it below.
    if (wake.fd[0] >= 0) pfds[n++] = {wake.fd[0], POLLIN, 0};
    if (out.fd[0] >= 0) {
      idx_out = n;
      pfds[n++] = {out.fd[0], POLLIN, 0};
    }
    if (err.fd[0] >= 0) {
      idx_err = n;
      pfds[n++] = {err.fd[0], POLLIN, 0};
    }
    if (in.fd[1] >= 0) {
      idx_in = n;
      pfds[n++] = {in.fd[1], POLLOUT, 0};
    }
    if (::poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Output read so far stays in result, which is returned with stopped set.
    if (wake.fd[0] >= 0 && pfds[0].revents) {
      end_program(pid);
      result.stopped = true;
      return result;
    }
    auto drain = [](Pipe& p, std::string& into) {
      char buf[8192];
      ssize_t got = ::read(p.fd[0], buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        p.close_end(0);
      }
    };
    if (idx_out >= 0 && pfds[idx_out].revents) drain(out, result.out);
    if (idx_err >= 0 && pfds[idx_err].revents) drain(err, result.err);
    // Each round where the pipe is ready writes what is left; a short write advances written and
    // waits for the next POLLOUT.
    if (idx_in >= 0 && pfds[idx_in].revents) {
      ssize_t put = write_quietly(in.fd[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A child that stops reading (EPIPE) just gets less input.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.close_end(1);
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that neither exited nor was killed by a signal leaves exit_code and signal at their
  // defaults.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace platform
