#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>

#include "lumarel/testing/files.hpp"
#include "lumarel/testing/wait.hpp"
#include "platform/process.hpp"

namespace platform {
namespace {

TEST(RunProcess, CollectsOutputErrorAndExitCode) {
  auto r = run_process("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->succeeded());
}

TEST(RunProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  const std::vector<std::string> args = {"a b", "'q'", "\"d\"", "\\", "$(echo x)", "`id`", "", "é€"};
  auto r = run_process("/usr/bin/printf", [&] {
    std::vector<std::string> v = {"%s\\n"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }());
  ASSERT_TRUE(r.has_value());
  std::string expected;
  for (auto& a : args) expected += a + "\n";
  EXPECT_EQ(r->out, expected);
  EXPECT_TRUE(r->succeeded());
}

TEST(RunProcess, AProgramThatCannotStartIsAClearError) {
  auto r = run_process("/nonexistent/ioreg", {"-l"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "could not start /nonexistent/ioreg: No such file or directory");
}

TEST(RunProcess, ProgramsAreNotLookedUpOnPath) {
  auto r = run_process("sh", {"-c", "true"});
  EXPECT_FALSE(r.has_value());
}

TEST(RunProcess, InputAndLargeOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = run_process("/bin/cat", {}, {.input = big});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), big.size());
  // Without input, standard input is empty rather than ours.
  auto empty = run_process("/bin/cat", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->out, "");
}

TEST(RunProcess, AChildThatStopsReadingEarlyIsFine) {
  std::string big(1 << 20, 'x');
  auto r = run_process("/usr/bin/head", {"-c", "1"}, {.input = big});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "x");
}

TEST(RunProcess, ASignalledChildHasNoExitCode) {
  auto r = run_process("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_EQ(r->signal, 15);
}

// A program that never ends (a password prompt nobody answers) stops being waited for once the
// caller's stop is requested; it is ended when it can be signalled, else left to end on its own.
TEST(RunProcess, AStopEndsTheWaitAndTheProgramWhenItMayBeSignalled) {
  const struct {
    const char* what;
    const char* script;  // writes its pid to $1, then waits for ever
    bool left_running;
  } cases[] = {
      {"ends on SIGTERM", "echo $$ > \"$1\"; exec sleep 1000", false},
      // As pkexec's program does once it runs as root: the signal does not reach it.
      {"deaf to SIGTERM", "trap '' TERM; echo $$ > \"$1\"; exec sleep 1000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lumarel::testing::TempDir tmp;
    const auto pid_file = std::filesystem::path(tmp.path()) / "pid";
    std::stop_source stop;
    auto ran = std::async(std::launch::async, [&] {
      return run_process("/bin/sh", {"-c", c.script, "sh", pid_file.string()}, {.stop = stop.get_token()});
    });
    pid_t pid = 0;
    ASSERT_TRUE(lumarel::testing::eventually([&] {
      pid = std::atoi(lumarel::testing::read_file(pid_file).c_str());
      return pid > 0;
    }));
    EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    stop.request_stop();
    // Without the stop the wait would last for ever; a bound this long only catches that.
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = ran.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->succeeded());
    const bool alive = ::kill(pid, 0) == 0;
    EXPECT_EQ(alive, c.left_running);
    if (alive) ::kill(pid, SIGKILL);
  }
}

TEST(RunProcess, AStopRequestedBeforehandStartsNothing) {
  lumarel::testing::TempDir tmp;
  const auto marker = std::filesystem::path(tmp.path()) / "ran";
  std::stop_source stop;
  stop.request_stop();
  auto r = run_process("/bin/sh", {"-c", "touch \"$1\"", "sh", marker.string()}, {.stop = stop.get_token()});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A stop that is never requested changes nothing.
  std::stop_source unused;
  auto plain = run_process("/bin/sh", {"-c", "printf ok"}, {.stop = unused.get_token()});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->out, "ok");
  EXPECT_FALSE(plain->stopped);
  EXPECT_TRUE(plain->succeeded());
}

}  // namespace
}  // namespace platform
