#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// A mode asked for is the new file's, whatever the umask would have made of it; without one the
// umask applies as for any file the program makes.
TEST(ReplaceFile, AModeAskedForIsSetOnTheFileWhateverTheUmask) {
  TempDir folder("files");
  const fs::path target = fs::path(folder.path()) / "program";
  const struct {
    mode_t umask;
    std::optional<mode_t> mode;
    mode_t made;
  } cases[] = {
      {077, 0755, 0755}, {022, 0755, 0755},         {0, 0700, 0700},
      {077, 0640, 0640}, {022, std::nullopt, 0644}, {077, std::nullopt, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " / " + (c.mode ? std::to_string(*c.mode) : "none"));
    write_file(target, "old");
    const mode_t before = ::umask(c.umask);
    platform::files::ReplaceOptions options;
    options.mode = c.mode;
    auto written = platform::files::replace_file(target, "new", options);
    ::umask(before);
    ASSERT_TRUE(written) << written.error();
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.made);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(names(folder.path()), std::set<std::string>{"program"});
  }
}

// Told to replace only a regular file, the writer refuses whatever else stands at the name,
// saying what it found, and leaves it and everything it points at as they were.
TEST(ReplaceFile, OnlyOverARegularFileAnythingElseIsRefusedAndLeftAlone) {
  TempDir folder("files"), outside("outside");
  const fs::path kept = fs::path(outside.path()) / "precious";
  const fs::path target = fs::path(folder.path()) / "program";
  platform::files::ReplaceOptions options;
  options.only_over_regular_file = true;
  const struct {
    const char* what;
    std::function<void()> make;
    const char* said;  // nullptr: replaced
  } cases[] = {
      {"a regular file", [&] { write_file(target, "old"); }, nullptr},
      {"nothing", [] {}, "No such file or directory"},
      {"a link to a file outside", [&] { fs::create_symlink(kept, target); }, "it is a link"},
      {"a dangling link", [&] { fs::create_symlink(fs::path(outside.path()) / "gone", target); },
       "it is a link"},
      {"a folder", [&] { fs::create_directories(target / "inside"); }, "it is a folder"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(kept, "precious");
    fs::remove_all(target);
    c.make();
    const auto status = fs::symlink_status(target);
    auto written = platform::files::replace_file(target, "new", options);
    if (!c.said) {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(read_file(target), "new");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().rfind("cannot write " + target.string() + ": ", 0), 0u) << written.error();
      EXPECT_NE(written.error().find(c.said), std::string::npos) << written.error();
      EXPECT_EQ(fs::symlink_status(target).type(), status.type());
    }
    EXPECT_EQ(read_file(kept), "precious");
    EXPECT_EQ(names(outside.path()), std::set<std::string>{"precious"});
    for (const auto& name : names(folder.path())) EXPECT_EQ(name, "program") << "no temporary file stays";
  }
}

// The temporary names replace_file made in `folder` while `write` ran, as the kernel saw them.
std::vector<std::string> created_during(const fs::path& folder, const std::function<void()>& write) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_CREATE), 0);
  write();
  std::vector<std::string> out;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len) out.emplace_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  ::close(fd);
  return out;
}

// A name the writer would take beside the target that is there already (a link, say, put where
// the next temporary file will be) is refused, neither followed nor removed, whatever it points
// at; the target keeps its old bytes.
TEST(ReplaceFile, ATakenTemporaryNameIsRefusedAndLeftAlone) {
  TempDir folder("files"), outside("outside");
  const fs::path kept = fs::path(outside.path()) / "precious";
  const fs::path target = fs::path(folder.path()) / "program";
  write_file(target, "old");
  // The writer's names count up: the one after the last it made is its next.
  const auto made =
      created_during(folder.path(), [&] { ASSERT_TRUE(platform::files::replace_file(target, "old")); });
  ASSERT_EQ(made.size(), 1u);
  const auto dash = made[0].rfind('-');
  const std::string next =
      made[0].substr(0, dash + 1) + std::to_string(std::stoull(made[0].substr(dash + 1)) + 1);
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a link to a file outside", [&](const fs::path& at) { fs::create_symlink(kept, at); }},
      {"a dangling link",
       [&](const fs::path& at) { fs::create_symlink(fs::path(outside.path()) / "gone", at); }},
      {"a file", [&](const fs::path& at) { write_file(at, "someone's"); }},
  };
  std::string name = next;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(kept, "precious");
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    const fs::path taken = fs::path(folder.path()) / name;
    c.make(taken);
    auto written =
        platform::files::replace_file(target, "new", {.mode = 0755, .only_over_regular_file = true});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              "cannot write " + target.string() + ": the name " + taken.string() + " beside it is taken");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(kept), "precious");
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names(folder.path()), (std::set<std::string>{"program", name}));
    fs::remove(taken);
    // The next write takes the next name.
    const auto dash_at = name.rfind('-');
    name = name.substr(0, dash_at + 1) + std::to_string(std::stoull(name.substr(dash_at + 1)) + 1);
  }
  ASSERT_TRUE(platform::files::replace_file(target, "new", {.mode = 0755, .only_over_regular_file = true}));
  EXPECT_EQ(read_file(target), "new");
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
