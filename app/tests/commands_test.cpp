// Page commands: argument reading, dispatch by exact name, and the bodies that live with them.

#include "app_fixture.hpp"
#include "system.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
using Commands = AppTest;

// Each case sends one argument that is missing, negative, fractional, of the wrong type, or null,
// and the rejection must name both the command and the offending key.
TEST_F(Commands, BadArgumentsFailBeforeAnythingStarts) {
  const Json ids = Json::array();
  struct Case {
    const char* command;
    Json args;
    const char* key;
  } cases[] = {
      {"start_lock", {{"deviceIds", ids}}, "armDelayMs"},
      {"start_lock", {{"armDelayMs", -1}, {"deviceIds", ids}}, "armDelayMs"},
      {"start_lock", {{"armDelayMs", 1.5}, {"deviceIds", ids}}, "armDelayMs"},
      {"start_lock", {{"armDelayMs", "3000"}, {"deviceIds", ids}}, "armDelayMs"},
      {"start_lock", {{"durationSecs", -5}, {"armDelayMs", 3000}, {"deviceIds", ids}}, "durationSecs"},
      {"start_lock", {{"armDelayMs", 3000}, {"deviceIds", "all"}}, "deviceIds"},
      {"start_lock", {{"armDelayMs", 3000}, {"deviceIds", {1, 2}}}, "deviceIds"},
      {"start_lock", {{"armDelayMs", 3000}, {"deviceIds", ids}, {"coverScreen", 1}}, "coverScreen"},
      {"set_prefs", {{"deviceIds", ids}, {"coverScreen", nullptr}}, "coverScreen"},
      {"refresh_system", Json::object(), "thorough"},
  };
  // call_error already expects a failed answer. Here the text is also searched, so {"armDelayMs":
  // -1} must produce a body containing both "start_lock" and "armDelayMs".
  for (const auto& c : cases) {
    const auto error = call_error(c.command, c.args);
    EXPECT_NE(error.find(c.command), std::string::npos) << error;
    EXPECT_NE(error.find(c.key), std::string::npos) << error;
  }
  // After every rejection the phase is still Idle and no "lock-state" was sent, so arguments are
  // refused before any session or ticker begins.
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_TRUE(emitted("lock-state").empty());
}

// A rejection of a value of 10 MiB must stay under 1024 bytes. It must still begin with "invalid
// args `" and keep the opening of its reason intact.
TEST_F(Commands, ARejectionEchoesLittleOfAHugeValue) {
  // 10 * 1024 * 1024 = 10,485,760 copies of '7'. Echoing it whole would far exceed the 1024-byte
  // bound checked below.
  const std::string huge(10 * 1024 * 1024, '7');
  const Json ids = Json::array();
  struct Case {
    const char* command;
    Json args;
    const char* said;  // the start of the reason, which stays whole
  } cases[] = {
      {"start_lock", {{"armDelayMs", huge}, {"deviceIds", ids}}, "invalid type: string `\"777"},
      {"start_lock",
       {{"armDelayMs", Json::array({huge})}, {"deviceIds", ids}},
       "invalid type: array `[\"777"},
      {"set_island_prefs", {{"prefs", {{"layer", huge}}}}, "unknown layer \"777"},
      {"set_island_prefs", {{"prefs", {{"layer", {{huge, nullptr}}}}}}, "unknown layer \"777"},
  };
  for (const auto& c : cases) {
    const auto error = call_error(c.command, c.args);
    EXPECT_LT(error.size(), 1024u) << c.command << " " << c.said;
    EXPECT_NE(error.find(c.said), std::string::npos) << error.substr(0, 300);
    // rfind with position 0 can only match at the very start, so a result of 0 means the body
    // begins with the prefix.
    EXPECT_EQ(error.rfind("invalid args `", 0), 0u) << error.substr(0, 300);
  }
  EXPECT_EQ(phase(), Phase::Idle);
}

// Names are matched exactly. A changed case, a trailing space or an unknown name all give "command
// <name> not found", e.g. "command get_state  not found" with two spaces for "get_state ".
TEST_F(Commands, OnlyExactNamesAreKnown) {
  for (const char* name : {"Get_state", "get_state ", "GET_STATE", "nothing"}) {
    EXPECT_EQ(call_error(name), std::string("command ") + name + " not found");
  }
}

// On a fresh start with no saved files, get_state reports idle with null timings and launch_info
// reports a first run not launched at login.
TEST_F(Commands, StartedStateAndPrefs) {
  EXPECT_EQ(call("get_state"), (Json{{"phase", "idle"},
                                     {"armingMsLeft", nullptr},
                                     {"remainingMs", nullptr},
                                     {"totalMs", nullptr},
                                     {"keysIgnored", 0},
                                     {"error", nullptr}}));
  EXPECT_TRUE(app->state<AppState>()->is_idle());
  EXPECT_EQ(call("launch_info"), (Json{{"firstRun", true}, {"atLogin", false}}));

  // A successful set_prefs answers null rather than echoing the stored prefs.
  EXPECT_EQ(call("set_prefs", {{"deviceIds", {"all"}}, {"coverScreen", true}, {"durationSecs", 300}}),
            nullptr);
  // This second call omits durationSecs, so the 300 from the first call must be gone afterwards.
  EXPECT_EQ(call("set_prefs", {{"deviceIds", {"hid:1"}}, {"coverScreen", false}}), nullptr);
  // Prefs are read under the state's lock guard, which is held until the test ends.
  auto state = app->state<AppState>();
  auto guard = state->lock();
  EXPECT_EQ(guard->prefs.device_ids, std::vector<std::string>{"hid:1"});
  EXPECT_FALSE(guard->prefs.cover_screen);
  EXPECT_FALSE(guard->prefs.duration_secs);  // replaced whole
}

// The pages get each record's keys in the order the record declares them, as sent.
TEST_F(Commands, RecordsKeepTheirFieldOrderOnTheWire) {
  // Bodies are compared as raw text, byte for byte, so any reordering of keys fails even when the
  // parsed Json would be equal.
  struct Case {
    const char* command;
    const char* body;
  } cases[] = {
      {"get_state",
       R"({"phase":"idle","armingMsLeft":null,"remainingMs":null,"totalMs":null,"keysIgnored":0,"error":null})"},
      {"launch_info", R"({"firstRun":true,"atLogin":false})"},
      {"get_island_prefs", R"({"width":null,"radius":null,"scale":null,"layer":null})"},
  };
  // invoke is used directly instead of call, because call returns parsed Json and that would hide
  // the key order.
  for (const auto& c : cases) {
    auto answer = fake->invoke("main", c.command);
    ASSERT_TRUE(fake->run_until([&] { return answer->done; }));
    EXPECT_EQ(answer->body, c.body);
  }
}

// An unlock with no session still answers null and runs the ending: it sends a "lock-state",
// raises the generation and sets a quiet-until time.
TEST_F(Commands, UnlockWhileIdleStillRunsTheEnd) {
  EXPECT_EQ(call("unlock"), nullptr);
  ASSERT_TRUE(fake->run_until([&] { return !emitted("lock-state").empty(); }));
  auto state = app->state<AppState>();
  auto guard = state->lock();
  EXPECT_EQ(guard->generation, 1u);
  EXPECT_TRUE(guard->auto_quiet_until);
}

// Without listen access the only keyboard is the "all" entry, input monitoring is denied and the
// helper is missing, so allGranted is false. permissions and list_keyboards return the same parts
// that refresh_system did.
TEST_F(Commands, SystemReportsWithoutAHelper) {
  world->set_listen_access(false);
  const Json sys = call("refresh_system", {{"thorough", false}});
  EXPECT_EQ(sys["keyboards"],
            (Json::array({Json{{"id", "all"}, {"name", "All keyboards"}, {"kind", "all"}}})));
  const Json perms = sys["permissions"];
  EXPECT_EQ(perms["platform"], "linux");
  EXPECT_EQ(perms["accessibility"], "granted");
  EXPECT_EQ(perms["inputMonitoring"], "denied");
  EXPECT_EQ(perms["inputDevices"], "granted");  // the own lock works here
  EXPECT_EQ(perms["helper"], "missing");
  EXPECT_EQ(perms["allGranted"], false);
  EXPECT_EQ(call("permissions"), perms);
  EXPECT_EQ(call("list_keyboards"), sys["keyboards"]);
  // Each report goes out once: an equal one sends nothing, a changed one goes out again. An
  // earlier test in this process may have sent this same report last, so counting starts here.
  const auto sent = emitted("system-changed").size();
  // The sequence is equal (nothing sent), granted (sent), equal (nothing), denied (sent, equal to
  // sys), equal (nothing). The new events must therefore be exactly {granted, sys}.
  call("refresh_system", {{"thorough", false}});
  world->set_listen_access(true);
  const Json granted = call("refresh_system", {{"thorough", false}});
  EXPECT_EQ(granted["permissions"]["inputMonitoring"], "granted");
  call("refresh_system", {{"thorough", false}});
  world->set_listen_access(false);
  call("refresh_system", {{"thorough", false}});
  call("refresh_system", {{"thorough", false}});
  const auto changes = emitted("system-changed");
  // This guarantees that the slice starting at `sent` lies inside the vector.
  ASSERT_GE(changes.size(), sent);
  EXPECT_EQ(std::vector<Json>(changes.begin() + std::ptrdiff_t(sent), changes.end()),
            (std::vector<Json>{granted, sys}));
}

// from_snapshot normally passes all_granted through. A secure-input holder withholds it when the
// helper is Missing, and the holder's name is reported in the Json.
TEST(SystemReport, ASecureInputHolderWithholdsAllGrantedOnlyWithoutAReadyHelper) {
  keylock::Snapshot snap;
  snap.keyboards = {keylock::Keyboard::all()};
  snap.permissions = {keylock::Access::Granted, keylock::Access::Granted, keylock::Access::NotNeeded,
                      keylock::HelperState::Missing};
  EXPECT_TRUE(from_snapshot(snap).permissions.all_granted);
  snap.secure_input_holder = "loginwindow";
  const auto held = from_snapshot(snap);
  EXPECT_FALSE(held.permissions.all_granted);
  EXPECT_EQ(to_json(held.permissions)["secureInputHolder"], "loginwindow");
  snap.permissions.helper = keylock::HelperState::Ready;
  // With a ready helper the holder no longer matters, and the result follows the snapshot's own
  // all_granted().
  EXPECT_EQ(from_snapshot(snap).permissions.all_granted, snap.permissions.all_granted());
}

// quit_app answers null first, then the shell's exit code becomes 0.
TEST_F(Commands, QuitExitsWithZero) {
  EXPECT_EQ(call("quit_app"), nullptr);
  EXPECT_TRUE(fake->run_until([&] { return fake->exit_code() == 0; }));
}

}  // namespace
}  // namespace lumarel_lib
