// Launch at login: the autostart entry in a temporary XDG_CONFIG_HOME, checked by
// desktop-file-validate and started by gio, and the two page commands.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_fixture.hpp"
#include "lumarel/testing/env.hpp"
#include "lumarel/testing/files.hpp"
#include "updates.hpp"

namespace lumarel_lib {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using updates::LaunchAtLogin;

using lumarel::testing::read_file;
using lumarel::testing::ScopedEnv;
using lumarel::testing::TempDir;

// Runs a command line of fixed, quoted parts; returns its exit status and output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // Standard error is joined to the output, so a warning from desktop-file-validate or gio shows
  // up in the text that the tests compare.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  // A failed popen gives a status of -1 and no output.
  if (!p) return {-1, ""};
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  // A command that did not exit normally, for example one killed by a signal, also reads as -1. So
  // only a real exit code can equal the 0 that the tests expect.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Wraps the text in single quotes for /bin/sh. Each quote inside closes the quoting, adds an
// escaped quote and reopens it, so `it's` becomes `'it'\''s'`.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The marker is the exact element `--autostart` at any position, argv[0] included. A prefix, a
// suffix, a different case, leading space, a trailing 0xff byte or an embedded NUL all fail to
// match, and so does an empty list.
TEST(LaunchedAtLogin, OnlyAnExactElementIsTheMarker) {
  const struct {
    std::vector<std::string> args;
    bool marked;
  } cases[] = {
      {{"/usr/bin/lumarel"}, false},
      {{"/usr/bin/lumarel", "--autostart"}, true},
      {{"--autostart"}, true},  // the program path counts too
      {{"lumarel", "-v", "--autostart", "x"}, true},
      {{"lumarel", "--autostart=1"}, false},
      {{"lumarel", "--autostartx"}, false},
      {{"lumarel", "--Autostart"}, false},
      {{"lumarel", "--AUTOSTART"}, false},
      {{"lumarel", "-autostart"}, false},
      {{"lumarel", " --autostart"}, false},
      {{"lumarel", "--autostart\xff"}, false},
      {{"lumarel", std::string("--autostart\0", 12)}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each argument is printed in brackets, so a failure shows where stray spaces or bytes sit.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(updates::launched_at_login(c.args), c.marked) << shown;
  }
  // This test program was not started with the marker.
  EXPECT_FALSE(updates::launched_at_login());
}

// The file name is the id plus `.desktop`, so `app.lumarel.desktop` gives
// `app.lumarel.desktop.desktop`. An unset, empty or relative XDG_CONFIG_HOME falls back to
// HOME/.config.
TEST(LaunchAtLogin, TheEntryLivesUnderXdgConfigHomeOrElseHomeConfig) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  const LaunchAtLogin facility("app.lumarel.desktop", "Lumarel", "/opt/lumarel/lumarel");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").c_str());
    EXPECT_EQ(facility.entry_path().value(), dir / "cfg/autostart/app.lumarel.desktop.desktop");
  }
  ScopedEnv home("HOME", dir.c_str());
  for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/cfg"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    EXPECT_EQ(facility.entry_path().value(), dir / ".config/autostart/app.lumarel.desktop.desktop")
        << (xdg_value ? xdg_value : "(unset)");
  }
  // With neither variable set there is no path, and enable and is_enabled both fail instead of
  // writing anywhere.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(facility.entry_path());
  EXPECT_FALSE(facility.enable());
  EXPECT_FALSE(facility.is_enabled());
}

TEST(LaunchAtLogin, EnableWritesAValidEntryThatStartsTheProgramWithTheMarker) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").c_str());
  // A program at an awkward path that records its arguments.
  const fs::path folder = dir / "odd $HOME \"q\" \\b `c` it's";
  fs::create_directories(folder);
  const fs::path exe = folder / "run me";
  const fs::path out = dir / "argv";
  // The script writes $0 and then each argument, one per line. Its output path is shell-quoted
  // because the temporary directory name is not controlled here.
  std::ofstream(exe) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > "
                     << shell_quote(out.string()) << "\n";
  // owner_all makes the script executable, so gio can run it.
  fs::permissions(exe, fs::perms::owner_all);

  const LaunchAtLogin facility("app.lumarel.desktop", "Lumarel", exe);
  EXPECT_EQ(facility.is_enabled().value(), false);
  ASSERT_TRUE(facility.enable());
  EXPECT_EQ(facility.is_enabled().value(), true);
  const fs::path entry = dir / "cfg/autostart/app.lumarel.desktop.desktop";
  const std::string text = read_file(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Lumarel\n"), std::string::npos) << text;

  // Exit code 0 alone would allow warnings; the empty report also rules those out.
  auto [valid, report] = run("desktop-file-validate " + shell_quote(entry.string()));
  EXPECT_EQ(valid, 0) << report;
  EXPECT_EQ(report, "") << text;

  // gio launch returns without waiting for the program, so the argument file is polled for up to
  // 30 s.
  auto [launched, said] = run("gio launch " + shell_quote(entry.string()));
  ASSERT_EQ(launched, 0) << said << "\n" << text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string argv;
  while (std::chrono::steady_clock::now() < deadline) {
    argv = read_file(out);
    // Polling stops only when the file ends in a newline and holds the marker, so a half-written
    // file is not taken as the answer.
    if (argv.size() > 0 && argv.back() == '\n' && argv.find("--autostart") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // $0 is the full executable path, which shows that Exec kept the awkward folder name intact.
  EXPECT_EQ(argv, exe.string() + "\n--autostart\n") << text;

  // Enabling again replaces the entry and leaves nothing else in the folder.
  ASSERT_TRUE(facility.enable());
  // A second enable writes the same text and leaves only the entry in the folder, with no
  // temporary file beside it.
  EXPECT_EQ(read_file(entry), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(facility.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(facility.is_enabled().value(), false);
  // Disabling an entry that is already gone still succeeds.
  EXPECT_TRUE(facility.disable()) << "disabling twice is no fault";
}

// A link placed at the entry's name, or at the name a fixed temporary file beside it would have,
// never leads the write elsewhere: the entry becomes a file of its own and what a link points
// at, present or not, is left alone.
TEST(LaunchAtLogin, ALinkAtTheEntryOrBesideItIsNeverFollowed) {
  const LaunchAtLogin facility("app.lumarel.desktop", "Lumarel", "/usr/bin/lumarel");
  // entry_text gives the exact text that enable must leave behind, whatever link was in the way.
  const std::string text = facility.entry_text("/usr/bin/lumarel").value();
  const struct {
    const char* what;
    bool at_entry;
    bool at_temporary;
  } cases[] = {
      {"at the entry", true, false},
      {"at the temporary name", false, true},
      {"at both", true, true},
  };
  for (const auto& c : cases) {
    for (const bool present : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (present ? ", to a file" : ", to nothing"));
      TempDir tmp;
      const fs::path dir = tmp.path();
      ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").c_str());
      const fs::path entry = dir / "cfg/autostart/app.lumarel.desktop.desktop";
      // The link points either at an existing file holding "precious" or at a name that does not
      // exist.
      const fs::path pointed = dir / (present ? "precious" : "absent");
      if (present) lumarel::testing::write_file(pointed, "precious");
      fs::create_directories(entry.parent_path());
      if (c.at_entry) fs::create_symlink(pointed, entry);
      // The temporary name uses this process's pid, since enable runs inside the test process.
      if (c.at_temporary) fs::create_symlink(pointed, entry.string() + ".tmp-" + std::to_string(::getpid()));

      ASSERT_TRUE(facility.enable());
      // symlink_status inspects the entry itself, so a surviving link would fail this check even
      // if it led to a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
      EXPECT_EQ(read_file(entry), text);
      EXPECT_EQ(facility.is_enabled().value(), true);
      // An existing target keeps its content. A missing target is never created, not even as a
      // link.
      if (present)
        EXPECT_EQ(read_file(pointed), "precious");
      else
        EXPECT_FALSE(fs::exists(fs::symlink_status(pointed)));
    }
  }
}

// In each Exec line the path sits in double quotes. A `"`, `$` or backtick gets `\\` before it, a
// backslash becomes `\\\\`, and `%` becomes `%%`. Non-ASCII letters stay as they are.
TEST(LaunchAtLogin, ExecLinesFollowTheQuotingRules) {
  // This facility has no program path; each case passes its path to entry_text.
  const LaunchAtLogin facility("app.lumarel.desktop", "Lumarel");
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/lumarel", R"(Exec="/usr/bin/lumarel" --autostart)"},
      {"/opt/My App/lumarel", R"(Exec="/opt/My App/lumarel" --autostart)"},
      {"/opt/a\"b/l", R"(Exec="/opt/a\\"b/l" --autostart)"},
      {"/opt/$x/`y`/l", R"(Exec="/opt/\\$x/\\`y\\`/l" --autostart)"},
      {"/opt/a\\b/l", R"(Exec="/opt/a\\\\b/l" --autostart)"},
      {"/opt/100%/l", R"(Exec="/opt/100%%/l" --autostart)"},
      {"/opt/Lümarel/l", R"(Exec="/opt/Lümarel/l" --autostart)"},
  };
  TempDir tmp;
  const fs::path dir = tmp.path();
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.c_str());
  for (const auto& c : cases) {
    auto text = facility.entry_text(c.path);
    ASSERT_TRUE(text) << c.path << ": " << text.error();
    EXPECT_NE(text->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *text;
    const fs::path file = dir / "case.desktop";
    // One file is reused for every case; trunc clears the previous case's text.
    std::ofstream(file, std::ios::trunc) << *text;
    auto [valid, report] = run("desktop-file-validate " + shell_quote(file.string()));
    EXPECT_EQ(valid, 0) << c.path << ": " << report;
    EXPECT_EQ(report, "") << c.path;
  }
  // Paths that no entry can hold are refused, never written half-right.
  for (const std::string& path : {std::string("relative/lumarel"), std::string("/opt/a\nb"),
                                  std::string("/opt/a\tb"), std::string("/opt/\xff/l")}) {
    auto text = facility.entry_text(path);
    ASSERT_FALSE(text) << path;
    EXPECT_NE(text.error().find("cannot be written in an autostart entry"), std::string::npos)
        << text.error();
  }
}

// A plain file stands where the autostart folder belongs. Enable fails naming that path, and
// is_enabled and disable fail too.
TEST(LaunchAtLogin, FailuresCarryTheirReason) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.c_str());
  // A file where the autostart folder should be.
  std::ofstream(dir / "autostart") << "not a folder";
  const LaunchAtLogin facility("app.lumarel.desktop", "Lumarel", "/usr/bin/lumarel");
  auto enabled = facility.enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find(dir.string() + "/autostart"), std::string::npos) << enabled.error();
  EXPECT_FALSE(facility.is_enabled());
  EXPECT_FALSE(facility.disable());
}

// The commands, on the application itself with its registered facility.
class Autostart : public AppTest {
 protected:
  // Members initialise in declaration order, so tmp must exist before dir reads its path and
  // before xdg points at it.
  TempDir tmp;
  const fs::path dir = tmp.path();
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.c_str()};
  fs::path entry() const { return dir / "autostart/app.lumarel.desktop.desktop"; }
};

// set_autostart answers with the resulting state. The Exec line holds this test binary's own path,
// read from /proc/self/exe.
TEST_F(Autostart, TheCommandsSwitchTheEntry) {
  EXPECT_EQ(call("get_autostart"), false);
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), true);
  ASSERT_TRUE(fs::exists(entry()));
  const std::string text = read_file(entry());
  EXPECT_NE(text.find("\"" + fs::read_symlink("/proc/self/exe").string() + "\" --autostart\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(call("get_autostart"), true);
  // Enabling twice still answers true.
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), true);
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}), false);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(call("get_autostart"), false);
}

// A missing key and a null value give the same error. The string "true" is rejected as a boolean,
// and no failed call writes an entry.
TEST_F(Autostart, ArgumentsAreRequiredAndChecked) {
  EXPECT_EQ(call_error("set_autostart"), "command set_autostart missing required key enabled");
  EXPECT_EQ(call_error("set_autostart", {{"enabled", nullptr}}),
            "command set_autostart missing required key enabled");
  EXPECT_EQ(call_error("set_autostart", {{"enabled", "true"}}),
            "invalid args `enabled` for command `set_autostart`: invalid type: string, expected a boolean");
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, AFailureIsTheErrorAndAFailedQuestionReadsAsOff) {
  std::ofstream(dir / "autostart") << "not a folder";
  // A failing get_autostart reads as off instead of an error, while set_autostart returns the
  // failure text.
  EXPECT_EQ(call("get_autostart"), false);
  const std::string error = call_error("set_autostart", {{"enabled", true}});
  EXPECT_EQ(error.rfind("cannot make the autostart folder " + (dir / "autostart").string() + ": ", 0), 0u)
      << error;
  // Removal fails because the path has a plain file where the autostart folder should be.
  EXPECT_EQ(call_error("set_autostart", {{"enabled", false}}).rfind("cannot remove the autostart entry ", 0),
            0u);
}

// A facility whose question fails while switching works.
struct MuteFacility : LaunchAtLogin {
  // calls records each method in order. Switching touches no files, and the question always fails.
  mutable std::vector<std::string> calls;
  MuteFacility() : LaunchAtLogin("app.lumarel.desktop", "Lumarel", "/usr/bin/lumarel") {}
  webshell::Result<void> enable() const override {
    calls.push_back("enable");
    return {};
  }
  webshell::Result<void> disable() const override {
    calls.push_back("disable");
    return {};
  }
  webshell::Result<bool> is_enabled() const override {
    calls.push_back("is_enabled");
    return platform::Unexpected<std::string>("no answer");
  }
};

// When the follow-up is_enabled fails, set_autostart answers with the requested value.
// get_autostart then reads false.
TEST(AutostartQuestionFails, TheRequestedValueIsTheAnswer) {
  keylock::testing::HelperRoot root;
  auto fake = std::make_shared<webshell::fake::FakeBackend>();
  auto facility = std::make_shared<MuteFacility>();
  auto app = configure(fake, StartOptions{false, false})
                 .manage(std::static_pointer_cast<LaunchAtLogin>(facility))
                 .build(app_context());
  ASSERT_TRUE(app) << app.error();
  // The fake backend must be started before invoking commands and finished after.
  fake->start(*app);
  // A first start: the tour is the page that asks.
  for (bool enabled : {true, false}) {
    auto answer = fake->invoke("welcome", "set_autostart", {{"enabled", enabled}});
    // run_until pumps the fake's event loop until the answer arrives.
    ASSERT_TRUE(fake->run_until([&] { return answer->done; }));
    ASSERT_TRUE(answer->ok) << answer->body;
    EXPECT_EQ(answer->value(), enabled);
  }
  auto asked = fake->invoke("welcome", "get_autostart");
  ASSERT_TRUE(fake->run_until([&] { return asked->done; }));
  EXPECT_TRUE(asked->ok) << asked->body;
  EXPECT_EQ(asked->value(), false);
  // Each set calls its switch and then is_enabled; the get calls is_enabled once.
  EXPECT_EQ(facility->calls,
            (std::vector<std::string>{"enable", "is_enabled", "disable", "is_enabled", "is_enabled"}));
  fake->finish(*app);
}

}  // namespace
}  // namespace lumarel_lib
