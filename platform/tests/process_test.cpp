#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
