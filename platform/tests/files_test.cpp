#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "lumarel/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using lumarel::testing::read_file;
using lumarel::testing::TempDir;
using lumarel::testing::write_file;

// The names in a folder.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The id of a process that has ended.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ReplaceFile, ALinkAtThePathIsReplacedAndItsTargetLeftAlone) {
  TempDir folder("files"), outside("outside");
  const fs::path kept = fs::path(outside.path()) / "precious";
  const fs::path missing = fs::path(outside.path()) / "not-there";
  const fs::path target = fs::path(folder.path()) / "flag";
  // (what is at the path, what must stay true of the outside afterwards)
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"nothing", [] {}},
      {"a file", [&] { write_file(target, "old"); }},
      {"a link to a file outside", [&] { fs::create_symlink(kept, target); }},
      {"a dangling link to a path outside", [&] { fs::create_symlink(missing, target); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(kept, "precious");
    fs::remove(target);
    c.make();
    auto written = platform::files::replace_file(target, "on");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(kept), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), "on");
    EXPECT_EQ(names(folder.path()), std::set<std::string>{"flag"}) << "no temporary file stays";
  }
}

TEST(ReplaceFile, MakesTheFolderAndSaysWhyItFailed) {
  TempDir folder("files");
  const fs::path deep = fs::path(folder.path()) / "a" / "b" / "flag";
  ASSERT_TRUE(platform::files::replace_file(deep, "1"));
  EXPECT_EQ(read_file(deep), "1");

  // A folder where the file should be: the rename fails, the folder stays, nothing is left over.
  const fs::path taken = fs::path(folder.path()) / "taken";
  fs::create_directories(taken / "inside");
  auto failed = platform::files::replace_file(taken, "1");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(taken.string()), std::string::npos) << failed.error();
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
  EXPECT_EQ(names(folder.path()), (std::set<std::string>{"a", "taken"}));
}

TEST(RemoveLeftovers, OnlyTemporariesOfEndedWritersGo) {
  TempDir folder("files");
  const fs::path dir = folder.path();
  const std::string dead = std::to_string(ended_pid());
  const std::string own = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());  // alive while this test runs
  // (name, removed?)
  const std::pair<std::string, bool> cases[] = {
      {"island.json.tmp-" + dead + "-3", true},
      {"detect-cleaning.tmp-" + dead + "-12", true},
      {"welcomed-v1.tmp-" + own + "-1", true},
      {"island.json.tmp-" + parent + "-2", false},
      {"island.json", false},
      {"island.json.tmp-", false},
      {"island.json.tmp-abc-1", false},
      {"island.json.tmp-" + dead, false},
      {"island.json.tmp-" + dead + "-x", false},
      {".tmp-" + dead + "-1", false},
  };
  for (const auto& [name, removed] : cases) write_file(dir / name, "x");
  // A folder with a temporary's name is not a file of ours.
  fs::create_directories(dir / ("notes.tmp-" + dead + "-4"));

  std::size_t expected = 0;
  for (const auto& [name, removed] : cases) expected += removed ? 1 : 0;
  EXPECT_EQ(platform::files::remove_leftovers(dir), expected);
  for (const auto& [name, removed] : cases) EXPECT_EQ(fs::exists(dir / name), !removed) << name;
  EXPECT_TRUE(fs::is_directory(dir / ("notes.tmp-" + dead + "-4")));
  EXPECT_EQ(platform::files::remove_leftovers(dir / "missing"), 0u);
}

TEST(ReadSmallFile, ReadsRegularFilesUpToTheBound) {
  TempDir folder("files");
  const fs::path dir = folder.path();
  write_file(dir / "small", "{\"width\":500}");
  write_file(dir / "exact", std::string(64, ' '));
  write_file(dir / "over", std::string(65, ' '));
  fs::create_symlink(dir / "small", dir / "link");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A sparse file of 100 MB: refused from its size, without reading it.
  {
    write_file(dir / "huge", "");
    fs::resize_file(dir / "huge", 100u * 1000 * 1000);
  }
  const struct {
    const char* name;
    std::optional<std::string> text;
  } cases[] = {
      {"small", "{\"width\":500}"}, {"exact", std::string(64, ' ')}, {"link", "{\"width\":500}"},
      {"over", std::nullopt},       {"huge", std::nullopt},          {"folder", std::nullopt},
      {"pipe", std::nullopt},       {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = platform::files::read_small_file(dir / c.name, 64);
    if (c.text) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, *c.text) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error().find(c.name), std::string::npos) << read.error();
    }
  }
}

}  // namespace
