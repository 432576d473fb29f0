// Island preferences: the JSON form written and read, the file "island.json" with its delayed
// save, and the two commands, on the in-memory shell with a manual clock.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "app_fixture.hpp"
#include "detect.hpp"
#include "lumarel/testing/files.hpp"
#include "shell/island_prefs.hpp"
#include "shell/islands.hpp"
#include "shell/tour.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
using shell::IslandPrefs;
using shell::Layer;

// Infinity shows that non-finite numbers are written as null: width, radius and scale all come out
// null beside a layer that is kept.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds an IslandPrefs from its four optional fields in declared order (width, radius, scale,
// layer); an empty optional stands for an absent field.
IslandPrefs prefs(std::optional<double> width, std::optional<double> radius, std::optional<double> scale,
                  std::optional<Layer> layer) {
  return IslandPrefs{width, radius, scale, layer};
}

// Reads the whole file as raw bytes so that tests can compare it byte for byte with the written
// form; a file that cannot be opened gives an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ---- the written form

TEST(IslandPrefsJson, WriterKeepsKeyOrderAndShortestNumbers) {
  // Each case pairs a value with the exact bytes to_json_text must give: keys always in the order
  // width, radius, scale, layer, absent fields as null, and numbers in their shortest form (500
  // rather than 500.0, 1e21, 1e-7).
  struct Case {
    IslandPrefs prefs;
    const char* bytes;
  } cases[] = {
      {{}, R"({"width":null,"radius":null,"scale":null,"layer":null})"},
      {prefs({}, {}, {}, Layer::Windows), R"({"width":null,"radius":null,"scale":null,"layer":"windows"})"},
      {prefs({}, {}, {}, Layer::Everything),
       R"({"width":null,"radius":null,"scale":null,"layer":"everything"})"},
      {prefs(500, 0.1, 1e21, {}), R"({"width":500,"radius":0.1,"scale":1e21,"layer":null})"},
      {prefs(-0.5, 1e-7, 1.15, {}), R"({"width":-0.5,"radius":1e-7,"scale":1.15,"layer":null})"},
      {prefs(kInf, -kInf, std::nan(""), Layer::Windows),
       R"({"width":null,"radius":null,"scale":null,"layer":"windows"})"},
      {prefs(1.7976931348623157e308, 5e-324, 4096, {}),
       R"({"width":1.7976931348623157e308,"radius":5e-324,"scale":4096,"layer":null})"},
  };
  // The text is checked byte for byte; the Json value is compared with the parsed text, whose key
  // order counts.
  for (const auto& c : cases) {
    EXPECT_EQ(shell::to_json_text(c.prefs), c.bytes);
    // The value sent to the pages has the same keys in the same order (ordered comparison).
    EXPECT_EQ(shell::to_json(c.prefs), Json::parse(c.bytes));
  }
}

// Python's json module reads every written form back to the very same 64-bit floats.
TEST(IslandPrefsJson, PythonReadsTheExactNumbersBack) {
  // These numbers have decimal forms that are easy to get wrong: 0.30000000000000004, the largest
  // double, subnormals such as 5e-324 and its negative, and integers past 2^53, where the literal
  // rounds to the nearest double.
  const std::vector<double> numbers = {500,
                                       0.1,
                                       1e21,
                                       1e-7,
                                       -0.5,
                                       1.15,
                                       0.30000000000000004,
                                       2.5e-300,
                                       1.7976931348623157e308,
                                       5e-324,
                                       123456.789,
                                       9007199254740993.0,
                                       123456789012345680000.0,
                                       -4.9406564584124654e-324};
  // The scratch folder carries the process id, so runs of this test in parallel processes never
  // share it.
  const auto dir = std::filesystem::temp_directory_path() / ("island-json-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Each number fills all three numeric fields of its line, so the script checks every number
    // three times.
    std::ofstream out(dir / "lines");
    for (double n : numbers) out << shell::to_json_text(prefs(n, n, n, Layer::Windows)) << "\n";
  }
  // object_pairs_hook keeps each object as a list of pairs, so key order and duplicates survive;
  // the script asserts the order and prints each number as the 16 hex digits of its big-endian
  // 64-bit pattern, then the layer.
  const std::string script =
      "import json,struct,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    d = json.loads(line, object_pairs_hook=lambda p: p)\n"
      "    assert [k for k, _ in d] == ['width', 'radius', 'scale', 'layer'], d\n"
      "    print(' '.join(struct.pack('>d', float(v)).hex() for _, v in d[:3]), d[3][1])\n";
  { std::ofstream(dir / "read.py") << script; }
  // The command runs through the shell with python3 from PATH; a missing interpreter still opens
  // the pipe, and its failure shows up in pclose's status.
  FILE* p = ::popen(("python3 " + (dir / "read.py").string() + " " + (dir / "lines").string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  // pclose returns the script's exit status, so a failed assertion in Python makes it non-zero and
  // the captured output is printed.
  EXPECT_EQ(::pclose(p), 0) << output;
  // The folder is removed before the comparisons, since an ASSERT below can end the test early.
  std::filesystem::remove_all(dir);

  std::istringstream lines(output);
  for (double n : numbers) {
    // Sixteen hex digits plus the terminating zero.
    char hex[17];
    // bit_cast gives the raw pattern, printed most significant digit first to match Python's '>d'
    // packing; for example 500 gives 407f400000000000.
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(n)));
    std::string line;
    // A missing line means Python stopped early; the number printed names the case.
    ASSERT_TRUE(std::getline(lines, line)) << n;
    EXPECT_EQ(line, std::string(hex) + " " + hex + " " + hex + " windows") << n;
  }
}

// ---- the strict reader

TEST(IslandPrefsJson, ReaderAcceptsObjectArrayAndLayerForms) {
  // Accepted forms: an object with any subset of the keys, unknown keys ignored however deeply
  // nested, an array of exactly four in field order, and the layer either as a lower-case string
  // or as an object of one key mapped to null.
  struct Case {
    std::string text;
    IslandPrefs expected;
  } cases[] = {
      {"{}", {}},
      {R"({"width":null,"radius":null,"scale":null,"layer":null})", {}},
      {R"({"width":500,"extra":true})", prefs(500, {}, {}, {})},
      {R"({"extra":{"deep":[[[[{"a":[1,{}]}]]]],"also":"x"},"scale":1.15})", prefs({}, {}, 1.15, {})},
      {R"({"layer":"windows","width":480.0,"radius":30})", prefs(480, 30, {}, Layer::Windows)},
      {R"({"layer":"everything"})", prefs({}, {}, {}, Layer::Everything)},
      {R"({"layer":{"windows":null}})", prefs({}, {}, {}, Layer::Windows)},
      {R"({"layer":{"everything":null}})", prefs({}, {}, {}, Layer::Everything)},
      {R"([480,30,1.15,"windows"])", prefs(480, 30, 1.15, Layer::Windows)},
      {R"([null,null,null,{"everything":null}])", prefs({}, {}, {}, Layer::Everything)},
      {" \t\r\n{\"width\":-1e3}\n ", prefs(-1000, {}, {}, {})},
      {R"({"width":18446744073709551616,"radius":-9223372036854775808})",
       prefs(18446744073709551616.0, -9223372036854775808.0, {}, {})},
  };
  for (const auto& c : cases) {
    // Large integers such as 2^64 and -2^63 are read as doubles rather than refused for not
    // fitting an integer type.
    auto read = shell::read_island_prefs(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(read.value(), c.expected) << c.text;
  }
}

// Every case must fail as a whole, so no field is taken from a text that is partly good; each
// lists fragments the message must contain, such as the bad key, the value's type or the expected
// variants.
TEST(IslandPrefsJson, ReaderRejectsTheWholeValue) {
  struct Case {
    std::string text;
    std::vector<std::string> said;  // parts of the message
  } cases[] = {
      {R"({"layer":"Windows","width":500})", {"\"Windows\"", "\"everything\"", "\"windows\""}},
      {R"({"layer":"WINDOWS"})", {"\"everything\" or \"windows\""}},
      {R"({"layer":"windows "})", {"unknown layer"}},
      {R"({"width":500,"width":600})", {"duplicate", "\"width\"", "struct IslandPrefs"}},
      {R"({"layer":null,"scale":1,"layer":"windows"})", {"duplicate", "\"layer\""}},
      {R"({"width":"500"})", {"string", "\"width\"", "struct IslandPrefs"}},
      {R"({"radius":true})", {"boolean", "\"radius\""}},
      {R"({"scale":[1]})", {"array", "\"scale\""}},
      {R"({"layer":3})", {"number", "\"layer\""}},
      {R"({"layer":{"windows":1}})", {"number", "expected null"}},
      {R"({"layer":{"windows":null,"everything":null}})", {"2 keys"}},
      {R"({"layer":{}})", {"0 keys"}},
      {R"({"layer":{"Windows":null}})", {"unknown layer \"Windows\""}},
      {R"([480,30,1.15])", {"invalid length 3", "struct IslandPrefs"}},
      {R"([480,30,1.15,null,5])", {"invalid length 5", "struct IslandPrefs"}},
      {R"([])", {"invalid length 0"}},
      {R"(["480",30,1.15,null])", {"string", "\"width\""}},
      {"null", {"null", "expected struct IslandPrefs"}},
      {"480", {"number", "expected struct IslandPrefs"}},
      {R"("windows")", {"string", "expected struct IslandPrefs"}},
      {"", {"struct IslandPrefs"}},
      {"   ", {"struct IslandPrefs"}},
      {R"({"width":500} {})", {"struct IslandPrefs"}},
      {R"({"width":500,})", {"struct IslandPrefs"}},
      {"\xEF\xBB\xBF{}", {"byte-order mark"}},
      {"{\"extra\":\"\xff\"}", {"struct IslandPrefs"}},
      {"{\"width\":NaN}", {"struct IslandPrefs"}},
      {std::string(100000, '['), {"struct IslandPrefs"}},
  };
  for (const auto& c : cases) {
    auto read = shell::read_island_prefs(c.text);
    // Only the first 60 characters are printed, because one case is 100000 brackets long.
    ASSERT_FALSE(read) << c.text.substr(0, 60);
    // Each fragment is searched for on its own, so their order within the message does not matter.
    for (const auto& part : c.said) EXPECT_NE(read.error().find(part), std::string::npos) << read.error();
  }
}

// The writer's output reads back to an equal value, including a zero radius and a width of 1e21.
TEST(IslandPrefsJson, WrittenFormReadsBack) {
  for (const auto& p :
       {IslandPrefs{}, prefs(420.5, 0, 1.3, Layer::Windows), prefs(1e21, -3, 0.85, Layer::Everything)}) {
    auto read = shell::read_island_prefs(shell::to_json_text(p));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value(), p);
  }
}

// ---- the application: file, delayed save, commands

class IslandPrefsApp : public AppTest {
 protected:
  std::optional<std::string> saved_text;  // left as "island.json" before start-up

  // Runs before the app starts, so the start-up load finds the file; without saved_text no file is
  // written.
  void before_start() override {
    if (!saved_text) return;
    std::filesystem::create_directories(data_dir());
    std::ofstream(file(), std::ios::binary) << *saved_text;
  }
  // value() requires the app to report a data folder; every helper below builds on it.
  std::filesystem::path data_dir() const { return app->app_data_dir().value(); }
  std::filesystem::path file() const { return data_dir() / "island.json"; }
  // True once the file exists, which for a delayed save means its write has happened.
  bool saved() const { return std::filesystem::exists(file()); }
  // Sends the value as the "prefs" argument of set_island_prefs and returns the command's result.
  Json set(Json prefs) { return call("set_island_prefs", {{"prefs", std::move(prefs)}}); }
  // The names of the data directory's files other than the saved preferences.
  std::string strays() const {
    std::string out;
    // Files left by a save's temporary writes would show here; an empty result means only
    // island.json remains.
    for (const auto& e : std::filesystem::directory_iterator(data_dir()))
      if (e.path().filename() != "island.json") out += e.path().filename().string() + " ";
    return out;
  }
};

// Sets saved_text before the base writes it, so this fixture's app starts with the file present.
class SavedFileAtStartUp : public IslandPrefsApp {
 protected:
  void before_start() override {
    saved_text = R"({"width":560,"radius":12,"scale":1.15,"layer":"windows"})";
    IslandPrefsApp::before_start();
  }
};

TEST_F(SavedFileAtStartUp, ComesBackThroughTheCommandAndTheIslands) {
  EXPECT_EQ(call("get_island_prefs"),
            (Json{{"width", 560}, {"radius", 12}, {"scale", 1.15}, {"layer", "windows"}}));
  call("preview_island");
  const auto island = fake->window("island-0");
  ASSERT_TRUE(island);
  // The height keeps the scale from the file, and the width keeps its 560.
  EXPECT_EQ(island->size, (webshell::PhysicalSize{560, 176}));  // round(32 + 1.15 x 104 + 24)
  // The layer Windows hangs the island from the work area's top.
  EXPECT_EQ(island->position, (webshell::PhysicalPosition{680, 32}));
  // The island's page gets exactly one init script, carrying the prefs in their written form.
  ASSERT_EQ(island->config.init_scripts.size(), 1u);
  EXPECT_EQ(
      island->config.init_scripts[0],
      R"(window.__LM_ISLAND = { platform: 'linux', notch: false, prefs: {"width":560,"radius":12,"scale":1.15,"layer":"windows"} };)");
}

// Each text replaces the file and is loaded again; any text that fails to read leaves all four
// fields unset rather than keeping earlier or partly read values.
TEST_F(IslandPrefsApp, AnUnusableFileStartsWithNothingSet) {
  const std::string cases[] = {
      "",
      "   ",
      R"({"layer":"Windows","width":500})",
      R"({"width":500,"width":500})",
      R"([1,2,3])",
      "{\"width\":500,\"extra\":\"\xc3\x28\"}",
      R"({"width":500)",
      "island",
  };
  for (const auto& text : cases) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    // Called directly rather than at start-up, so each case replaces what the previous one stored.
    shell::load_island_prefs(*app);
    EXPECT_EQ(call("get_island_prefs"),
              (Json{{"width", nullptr}, {"radius", nullptr}, {"scale", nullptr}, {"layer", nullptr}}))
        << text;
  }
  // A good file, then a missing one.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << R"({"width":500,"extra":true})";
  // A good file with an unknown key is taken, which proves the later loads really reset the value.
  shell::load_island_prefs(*app);
  EXPECT_EQ(shell::island_prefs(*app), prefs(500, {}, {}, {}));
  std::filesystem::remove(file());
  shell::load_island_prefs(*app);
  // A missing file also resets the value to nothing set.
  EXPECT_EQ(shell::island_prefs(*app), IslandPrefs{});
  // A folder in its place, and a pipe that no one writes to.
  std::filesystem::create_directories(file());
  shell::load_island_prefs(*app);
  EXPECT_EQ(shell::island_prefs(*app), IslandPrefs{});
  std::filesystem::remove(file());
  // Opening a pipe for reading blocks until a writer appears, so this test would hang if the load
  // opened it in blocking mode.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  shell::load_island_prefs(*app);
  EXPECT_EQ(shell::island_prefs(*app), IslandPrefs{});
}

// Width 500 is stored first, so a rejected call that stored anything would show as a changed
// value.
TEST_F(IslandPrefsApp, BadArgumentsStoreNothing) {
  set(Json{{"width", 500}});
  // The events sent so far are counted after that first change, so the rejected calls must add
  // none.
  const auto before = emitted("island-prefs").size();
  struct Case {
    Json args;
    const char* said;
  } cases[] = {
      {Json::object(), "missing required key prefs"},
      {Json{{"prefs", nullptr}}, "missing required key prefs"},
      {Json{{"prefs", Json{{"layer", "Windows"}}}}, "unknown layer"},
      {Json{{"prefs", Json{{"width", "wide"}}}}, "\"width\""},
      {Json{{"prefs", Json::array({1, 2, 3})}}, "invalid length 3"},
      {Json{{"prefs", 480}}, "expected struct IslandPrefs"},
  };
  for (const auto& c : cases) {
    // Each error names the command as well as the cause.
    const auto error = call_error("set_island_prefs", c.args);
    EXPECT_NE(error.find("set_island_prefs"), std::string::npos) << error;
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
  EXPECT_EQ(shell::island_prefs(*app), prefs(500, {}, {}, {}));
  EXPECT_EQ(emitted("island-prefs").size(), before);
}

TEST_F(IslandPrefsApp, ThreeQuickChangesAreSavedOnceWithTheLast) {
  const Json values[] = {Json{{"width", 500}}, Json{{"width", 520}, {"layer", "windows"}},
                         Json{{"width", 1000}, {"radius", 0.1}, {"scale", 2}}};
  // Changes after the first come 100 ms apart, all within 200 ms.
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) advance_when_waiting(100ms);
    EXPECT_EQ(set(values[i]), nullptr);
    // One waiter at any time: each change replaces the pending delayed save instead of adding one.
    EXPECT_EQ(waiters(), 1) << "each change replaces the pending save";
  }
  // Stored at once; the payload is the whole form in field order, absent fields as null.
  EXPECT_EQ(call("get_island_prefs").dump(), R"({"width":1000,"radius":0.1,"scale":2,"layer":null})");
  // Each change is sent to the pages at once, even though only one save follows.
  const auto sent = emitted("island-prefs");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(), R"({"width":500,"radius":null,"scale":null,"layer":null})");
  EXPECT_EQ(sent[1].dump(), R"({"width":520,"radius":null,"scale":null,"layer":"windows"})");
  EXPECT_EQ(sent[2].dump(), R"({"width":1000,"radius":0.1,"scale":2,"layer":null})");

  // 399 ms after the third change (599 ms after the first) nothing is written yet.
  advance_when_waiting(399ms);
  // Lets the loop run for 20 ms with a condition that never holds, giving an early save the chance
  // to appear.
  fake->run_until([] { return false; }, 20ms);
  EXPECT_EQ(waiters(), 1);
  EXPECT_FALSE(saved());
  // The delay counts from the last change, so the write comes at the 400th ms after it.
  fake->advance(1ms);
  ASSERT_TRUE(fake->run_until([&] { return saved(); }));
  EXPECT_EQ(read_all(file()), R"({"width":1000,"radius":0.1,"scale":2,"layer":null})");
  // The write leaves no temporary file behind.
  EXPECT_EQ(strays(), "");
}

TEST_F(IslandPrefsApp, AChangeWithNoIslandOpenIsStoredSavedAndSent) {
  // The array form with the layer as an object is accepted; the command returns null.
  EXPECT_EQ(set(Json::array({600, nullptr, 0.9, Json{{"windows", nullptr}}})), nullptr);
  EXPECT_FALSE(window_open("island-0"));
  EXPECT_EQ(shell::island_prefs(*app), prefs(600, {}, 0.9, Layer::Windows));
  EXPECT_EQ(emitted("island-prefs"),
            (std::vector<Json>{Json::parse(R"({"width":600,"radius":null,"scale":0.9,"layer":"windows"})")}));
  advance_when_waiting(400ms);
  ASSERT_TRUE(fake->run_until([&] { return saved(); }));
  EXPECT_EQ(read_all(file()), R"({"width":600,"radius":null,"scale":0.9,"layer":"windows"})");
  // The same value again is still sent and saved.
  set(Json{{"width", 600}, {"scale", 0.9}, {"layer", "windows"}});
  EXPECT_EQ(emitted("island-prefs").size(), 2u);
}

TEST_F(IslandPrefsApp, QuittingWithinTheDelayStillSaves) {
  set(Json{{"radius", 8}});
  // quit_app returns null and does not write the file itself.
  EXPECT_EQ(call("quit_app"), nullptr);
  EXPECT_FALSE(saved());
  // Ending the loop flushes the pending save, so the file exists once finish returns.
  fake->finish(*app);  // the event loop ends
  EXPECT_EQ(read_all(file()), R"({"width":null,"radius":8,"scale":null,"layer":null})");
  // The delayed save that still waited is gone with the loop: nothing more is written.
  std::filesystem::remove(file());
  // No timer waits after the finish, so moving time past the delay writes nothing more.
  EXPECT_EQ(fake->timers_waiting(), 0u);
  fake->advance(400ms);
  fake->run_until([] { return false; }, 20ms);
  EXPECT_FALSE(saved());
}

// Lowers the soft limit on file size for its lifetime so that writes past the given byte count
// fail; SIGXFSZ is ignored so that such a write returns an error instead of ending the process.
// The destructor restores both.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit changes; the hard limit stays, so the old value can be set back.
    rlimit small = old_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(IslandPrefsApp, AFailedSaveKeepsTheOldFileWhole) {
  set(Json{{"width", 500}});
  // flush_island_prefs writes at once instead of waiting out the delay.
  shell::flush_island_prefs(*app);
  const std::string old = R"({"width":500,"radius":null,"scale":null,"layer":null})";
  ASSERT_EQ(read_all(file()), old);

  {
    // The disk fills up after a few bytes of the new file.
    FileSizeLimit limit(16);
    set(Json{{"width", 640}, {"layer", "everything"}});
    shell::flush_island_prefs(*app);
  }
  // The old file stays whole and no part of the new one remains, which shows the save writes
  // elsewhere and replaces the file only after a complete write.
  EXPECT_EQ(read_all(file()), old);
  EXPECT_EQ(strays(), "");

  // The rename cannot replace a folder: nothing is left behind either.
  std::filesystem::remove(file());
  // A folder with content in the file's place makes the final replacement fail.
  std::filesystem::create_directories(file() / "inside");
  set(Json{{"width", 420}});
  shell::flush_island_prefs(*app);
  EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
  EXPECT_EQ(strays(), "");

  // The next change saves normally again.
  std::filesystem::remove_all(file());
  set(Json{{"width", 430}});
  // After the failures, the next save writes normally.
  shell::flush_island_prefs(*app);
  EXPECT_EQ(read_all(file()), R"({"width":430,"radius":null,"scale":null,"layer":null})");
}

TEST_F(IslandPrefsApp, TheSaveMakesMissingFolders) {
  // With the whole data folder gone, the delayed save creates it before writing.
  std::filesystem::remove_all(data_dir());
  set(Json{{"scale", 1.3}});
  advance_when_waiting(400ms);
  ASSERT_TRUE(fake->run_until([&] { return saved(); }));
  EXPECT_EQ(read_all(file()), R"({"width":null,"radius":null,"scale":1.3,"layer":null})");
}

// ---- every file of the data folder

// A link placed in the data folder under the name of one of its files: each write replaces the
// link with the file and leaves whatever it pointed at alone.
TEST_F(IslandPrefsApp, ALinkInTheDataFolderNeverLeadsAWriteOutside) {
  // The outside folder holds one file that exists and one name that must never appear.
  lumarel::testing::TempDir outside("lumarel-outside");
  const std::filesystem::path precious = std::filesystem::path(outside.path()) / "precious";
  const std::filesystem::path absent = std::filesystem::path(outside.path()) / "absent";
  // Each entry names a data-folder file, a call that writes it and the exact bytes it must then
  // hold.
  const struct {
    const char* name;
    std::function<void()> write;
    const char* written;
  } files[] = {
      {"detect-cleaning", [&] { save_detect(*app, true); }, "on"},
      {"welcomed-v1", [&] { shell::mark_welcomed(*app); }, "1"},
      {"island.json",
       [&] {
         set(Json{{"width", 500}});
         shell::flush_island_prefs(*app);
       },
       R"({"width":500,"radius":null,"scale":null,"layer":null})"},
  };
  for (const auto& f : files) {
    // Each link is tried toward an existing file and toward a missing one, which a write following
    // the link would create.
    for (const auto& pointed : {precious, absent}) {
      SCOPED_TRACE(std::string(f.name) + " -> " + pointed.filename().string());
      // The target is rewritten each round, so one round's damage does not hide in the next.
      lumarel::testing::write_file(precious, "precious");
      const auto path = data_dir() / f.name;
      std::filesystem::create_directories(data_dir());
      // The old entry goes first because create_symlink fails when the name exists.
      std::filesystem::remove(path);
      std::filesystem::create_symlink(pointed, path);
      f.write();
      EXPECT_EQ(read_all(precious), "precious");
      EXPECT_FALSE(std::filesystem::exists(absent));
      // symlink_status does not follow links, so this checks that the name itself is now a regular
      // file.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
      EXPECT_EQ(read_all(path), f.written);
    }
  }
}

// The id of a process that has ended.
pid_t ended_pid() {
  // The child exits at once and waitpid reaps it, so the id no longer belongs to a running
  // process.
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stream flushes copied from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(IslandPrefsApp, TheStartRemovesWhatCutWritesLeftAndReadsABoundedFile) {
  std::filesystem::create_directories(data_dir());
  const std::string dead = std::to_string(ended_pid());
  for (int i = 0; i < 61; ++i)
    lumarel::testing::write_file(data_dir() / ("island.json.tmp-" + dead + "-" + std::to_string(i)), "{");
  lumarel::testing::write_file(data_dir() / ("detect-cleaning.tmp-" + dead + "-1"), "o");
  lumarel::testing::write_file(file(), R"({"width":500})");
  shell::load_island_prefs(*app);
  EXPECT_EQ(strays(), "");
  EXPECT_EQ(shell::island_prefs(*app), prefs(500, {}, {}, {}));

  // Four numbers take a few dozen bytes: a file of megabytes is not read, white space or not.
  const struct {
    std::size_t padding;
    bool read;
  } sizes[] = {{1000, true}, {60 * 1024, true}, {70 * 1024, false}, {1024 * 1024, false}};
  for (const auto& s : sizes) {
    std::ofstream(file(), std::ios::binary | std::ios::trunc)
        << R"({"width":520})" << std::string(s.padding, ' ');
    shell::load_island_prefs(*app);
    EXPECT_EQ(shell::island_prefs(*app), s.read ? prefs(520, {}, {}, {}) : IslandPrefs{}) << s.padding;
  }
}

TEST_F(IslandPrefsApp, AFailedSaveIsSaidOnStandardError) {
  // A folder in the file's place makes the save fail.
  std::filesystem::create_directories(file() / "inside");
  ::testing::internal::CaptureStderr();
  set(Json{{"width", 420}});
  shell::flush_island_prefs(*app);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the island preferences were not saved: cannot write " + file().string()),
            std::string::npos)
      << said;
  // The failed save still leaves the new value stored in memory.
  EXPECT_EQ(shell::island_prefs(*app), prefs(420, {}, {}, {}));
}

}  // namespace
}  // namespace lumarel_lib
