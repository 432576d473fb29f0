/*
 * Tests the keyboard helper's client against ScriptedDaemon and HelperRoot. ScriptedDaemon serves
 * one script per connection, in the order connections arrive, and records each connection's
 * requests. HelperRoot lays out the helper's paths and job or unit files and sets what the `open`
 * command answers and how it exits. Most tests install a JumpClock, whose elapsed time after a
 * call equals the pauses the client took, so retry counts and polling show up exactly in elapsed.
 * Status, lock and watch each open a connection; lock and watch keep a reader thread that turns
 * the daemon's event lines into callbacks until release or the connection's end.
 */
#include "keylock/helper/client.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>

#include "lumarel/testing/helper_fixture.hpp"
#include "lumarel/testing/key_events.hpp"

namespace keylock::mac_helper {
namespace {

using namespace keylock::testing;
using Kind = HelperStatus::Kind;

class Client : public ::testing::Test {
 protected:
  HelperRoot root;
  // Pauses taken by the client move this clock instead of waiting, so a test finishes at once yet
  // elapsed still shows every pause.
  std::shared_ptr<JumpClock> clock = std::make_shared<JumpClock>(fresh_start());
  platform::ScopedClock scoped_clock{clock};
  // Taken after the clock is installed, so elapsed starts from zero.
  platform::Instant started = clock->now();

  platform::Nanos elapsed() const { return clock->now() - started; }
};

using Events = lumarel::testing::EventRecorder;
using lumarel::testing::recording;

// Lock tests that only check replies or errors pass this callback, which drops every event.
SharedEventCallback ignore_events() {
  return std::make_shared<const EventCallback>([](const Event&) {});
}

// With neither a job file nor a socket, every entry point gives up without a pause. Status reads
// missing, and lock and watch fail with the same text.
TEST_F(Client, WithoutJobFileAndSocketTheHelperIsMissingAtOnce) {
  EXPECT_EQ(status_with(true), HelperStatus::missing());
  EXPECT_EQ(elapsed(), platform::Nanos::zero());  // no retry pause was taken
  auto locked = lock({}, ignore_events());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), Error::failed("the keyboard helper isn't running"));
  auto watched = watch(std::make_shared<const CleaningCallback>([] {}));
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error().message(), "the keyboard helper isn't running");
}

// A job file makes the client keep trying a socket that never answers: ten pauses of 200 ms, 2 s
// in all, before status reads missing.
TEST_F(Client, AnInstalledHelperIsRetriedTenTimesTwoHundredMillisecondsApart) {
  root.install_job_file();
  EXPECT_EQ(status_with(false), HelperStatus::missing());
  EXPECT_EQ(elapsed(), 10 * 200ms);
}

// On Linux paths the unit file plays the job file's part. Without it status is missing at once;
// with it the same 2 s of retries come first.
TEST(ClientOnLinuxPaths, TheUnitFileIsWhatMakesTheHelperInstalled) {
  HelperRoot root(HelperRoot::Form::Linux);
  auto clock = std::make_shared<JumpClock>(fresh_start());
  platform::ScopedClock scoped_clock{clock};
  const auto start = clock->now();
  EXPECT_FALSE(service_installed());
  EXPECT_EQ(status_with(false), HelperStatus::missing());
  EXPECT_EQ(clock->now() - start, platform::Nanos::zero());
  root.install_unit_file();
  EXPECT_TRUE(service_installed());
  EXPECT_EQ(status_with(false), HelperStatus::missing());
  EXPECT_EQ(clock->now() - start, 10 * 200ms);
}

// Children this process saw end, counted by SIGCHLD.
std::atomic<int> g_children_ended{0};
// C linkage, as sigaction expects of a handler.
extern "C" void count_child(int) { g_children_ended.fetch_add(1); }

TEST(ClientOnLinuxPaths, NoUserSideCheckRunsWhereThereIsNone) {
  struct sigaction counting {
  }, previous{};
  counting.sa_handler = count_child;
  // SA_RESTART lets system calls the client is blocked in resume after the signal instead of
  // failing with EINTR.
  counting.sa_flags = SA_RESTART;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &counting, &previous), 0);
  struct Case {
    const char* what;
    HelperRoot::Form form;
    bool runs_a_check;
  };
  for (const Case& c : {Case{"macOS paths", HelperRoot::Form::MacOS, true},
                        Case{"Linux paths", HelperRoot::Form::Linux, false}}) {
    SCOPED_TRACE(c.what);
    HelperRoot root(c.form);
    auto clock = std::make_shared<JumpClock>(fresh_start());
    platform::ScopedClock scoped_clock{clock};
    // Only the macOS form gets a user answer, since only there does status_with(true) ask the user
    // side.
    if (c.form == HelperRoot::Form::MacOS) root.set_user_answer("granted");
    // One connection per status call; the loop below makes two.
    ScriptedDaemon daemon(root, Json::array({{expect("status"), send(daemon_status("granted"))},
                                             {expect("status"), send(daemon_status("granted"))}}));
    const int before = g_children_ended.load();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(status_with(true).kind, Kind::Ready);
    // The access check is a child process of its own; the daemon stays up meanwhile.
    EXPECT_EQ(g_children_ended.load() > before, c.runs_a_check);
    open_input_monitoring();
    request_access_from_app();
    EXPECT_EQ(g_children_ended.load() > before, c.runs_a_check);
  }
  ::sigaction(SIGCHLD, &previous, nullptr);
}

// Each case is one connection in the script, answered in the order the cases run. A version other
// than the default, or one given as a float or as text, reads as Outdated, and so does a reply
// that is valid JSON but no object. A reply that is no JSON, holds two values, or never comes
// reads as Missing. The forbidden case sends its refusal without reading a request first.
TEST_F(Client, StatusRepliesDecideTheState) {
  const Json keyboards = Json::array(
      {{{"id", "hid:05ac:0342:00000001"}, {"kind", "built-in"}, {"name", "Apple Internal Keyboard"}}});
  struct Case {
    const char* what;
    std::vector<Json> steps;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"current and granted", {expect("status"), send(daemon_status("granted", keyboards))}, Kind::Ready},
      {"version 6", {expect("status"), send(daemon_status("granted", keyboards, 6))}, Kind::Outdated},
      {"version 7.0", {expect("status"), send(daemon_status("granted", keyboards, 7.0))}, Kind::Outdated},
      {"version as text", {expect("status"), send(daemon_status("granted", keyboards, "7"))}, Kind::Outdated},
      {"forbidden peer",
       {send({{"code", "forbidden"},
              {"error", "only the logged-in user may use the keyboard helper"},
              {"ok", false}})},
       Kind::Outdated},
      {"a reply that is no object", {expect("status"), raw("[7]\n")}, Kind::Outdated},
      {"a reply that is no JSON", {expect("status"), raw("{\"version\":7\n")}, Kind::Missing},
      {"two values on the line", {expect("status"), raw("{} {}\n")}, Kind::Missing},
      {"closed without a reply", {expect("status"), close_connection()}, Kind::Missing},
  };
  Json script = Json::array();
  // Each case's steps become one connection's script, in case order.
  for (const auto& c : cases) script.push_back(c.steps);
  ScriptedDaemon daemon(root, script);
  for (const auto& c : cases) {
    HelperStatus status = status_with(false);
    EXPECT_EQ(status.kind, c.expected) << c.what;
    if (c.expected == Kind::Ready) {
      EXPECT_EQ(status.keyboards, (std::vector<Keyboard>{{"hid:05ac:0342:00000001", "Apple Internal Keyboard",
                                                          KeyboardKind::BuiltIn}}));
    }
  }
  EXPECT_TRUE(daemon.all_expected());
  // The status request is exactly {"cmd":"status"}, with no other fields.
  EXPECT_EQ(daemon.requests(0), std::vector<Json>{Json({{"cmd", "status"}})});
}

// A keyboard whose id is missing or not a string gets "". A non-string name becomes "Keyboard",
// while an empty string name is kept. A kind outside the known lowercase words, "BUILT-IN" and
// "all" included, becomes Other. Traced: {"id":5} gives {"", "Keyboard", Other}, and the plain
// string entry gives the same. A keyboards field that is no array, an absent one, or a reply that
// is no object gives an empty list.
TEST(KeyboardsFromReply, DefaultsForWhatIsMissingOrMalformed) {
  const Json reply = Json::parse(R"({"keyboards":[
      {"id":"hid:046d:c31c:14200000","kind":"usb","name":"USB Keyboard"},
      {"id":"hid:004c:0267:00000002","kind":"bluetooth","name":""},
      {"id":5},
      {"id":"x","kind":"all","name":7},
      {"id":"y","kind":"other","name":"Y"},
      {"id":"z","kind":"BUILT-IN","name":"Z"},
      "not an object"]})");
  const std::vector<Keyboard> expected = {
      {"hid:046d:c31c:14200000", "USB Keyboard", KeyboardKind::Usb},
      {"hid:004c:0267:00000002", "", KeyboardKind::Bluetooth},
      {"", "Keyboard", KeyboardKind::Other},
      {"x", "Keyboard", KeyboardKind::Other},
      {"y", "Y", KeyboardKind::Other},
      {"z", "Z", KeyboardKind::Other},
      {"", "Keyboard", KeyboardKind::Other},
  };
  EXPECT_EQ(keyboards_from_reply(reply), expected);
  EXPECT_TRUE(keyboards_from_reply(Json::parse(R"({"keyboards":{}})")).empty());
  EXPECT_TRUE(keyboards_from_reply(Json::parse(R"({"ok":true})")).empty());
  EXPECT_TRUE(keyboards_from_reply(Json::array()).empty());
}

// Timeline: each check's user side answers 100 ms in, and the first restart is asked at
// started+100ms. The second check begins 100 ms before restarted+9.9s and decides at 9.9 s, so no
// restart follows. The third begins 100 ms before restarted+10s and decides at exactly 10 s, so a
// restart is asked again. A busy refusal of that restart still leaves needs_approval.
TEST_F(Client, GrantedByTheUserRestartsTheDaemonAtMostOnceInTenSeconds) {
  root.set_user_answer("granted\n");
  const Json keyboards = Json::array({{{"id", "hid:1"}, {"kind", "usb"}, {"name", "K"}}});
  ScriptedDaemon daemon(
      root, Json::array({
                // First check: the daemon lacks access, the user has switched it on: restart and ask again.
                {expect("status"), send(daemon_status("denied")), expect("restart"), send({{"ok", true}})},
                {expect("status"), send(daemon_status("granted", keyboards))},
                // 9.9 s later: no second restart request.
                {expect("status"), send(daemon_status("denied"))},
                // Ten seconds after the first: a restart again.
                {expect("status"), send(daemon_status("denied")), expect("restart"),
                 send({{"code", "busy"}, {"error", "the keyboard is locked"}, {"ok", false}})},
            }));
  // Each check asks the user side first, which answers at its first look, 100 ms in; the
  // restart request follows at once.
  const auto restarted = started + 100ms;
  EXPECT_EQ(status_with(false), HelperStatus::ready({{"hid:1", "K", KeyboardKind::Usb}}));
  // Moves time to 100 ms before the 9.9 s mark, as the user check then takes 100 ms of its own.
  clock->advance(restarted + 9900ms - 100ms - clock->now());
  EXPECT_EQ(status_with(false), HelperStatus::needs_approval());
  clock->advance(restarted + 10s - 100ms - clock->now());
  EXPECT_EQ(status_with(false), HelperStatus::needs_approval());

  EXPECT_TRUE(daemon.all_expected());
  // Connection 0 carried status and restart, connection 2 status only, and connection 3 status and
  // restart again.
  EXPECT_EQ(daemon.requests(0).size(), 2u);
  EXPECT_EQ(daemon.requests(2), std::vector<Json>{Json({{"cmd", "status"}})});
  ASSERT_EQ(daemon.requests(3).size(), 2u);
  EXPECT_EQ(daemon.requests(3)[1], Json({{"cmd", "restart"}}));
}

// The user side says denied while the daemon reports granted. The client asks for a restart and
// reports needs_approval. The fast form trusts the daemon alone, so open was called only once.
TEST_F(Client, WithdrawnByTheUserWhileTheDaemonHoldsAccessNeedsApproval) {
  root.set_user_answer("denied");
  ScriptedDaemon daemon(
      root, Json::array({
                {expect("status"), send(daemon_status("granted")), expect("restart"), send({{"ok", true}})},
                {expect("status"), send(daemon_status("granted"))},
            }));
  EXPECT_EQ(status_with(true), HelperStatus::needs_approval());
  EXPECT_EQ(daemon.requests(0).back(), Json({{"cmd", "restart"}}));
  // The fast form does not ask the user side at all.
  EXPECT_EQ(status_with(false).kind, Kind::Ready);
  EXPECT_EQ(root.open_calls().size(), 1u);
}

// The answer is trimmed of spaces and the newline. Each call runs open with a fixed head, then a
// file named with this process's id and a counter that grows by one per call. The file sits in a
// folder of its own under temp, and that folder is gone after the call.
TEST_F(Client, UserSideAnswerComesFromAPrivateFolderAndIsCleanedUp) {
  root.set_user_answer("  granted \n");
  EXPECT_EQ(user_side_access(), "granted");
  EXPECT_EQ(user_side_access(), "granted");
  const auto calls = root.open_calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::string> head = {
      "-n", "-g", "-a", root.paths().installed_bundle, "--args", "--keyhelper-check-access"};
  // Captures the counter so consecutive calls can be compared.
  const std::regex name("lumarel-access-" + std::to_string(::getpid()) + "-([0-9]+)\\.txt");
  std::vector<int> counters;
  for (const auto& call : calls) {
    ASSERT_EQ(call.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(call.begin(), call.begin() + 6), head);
    const fs::path file = call[6];
    std::smatch m;
    const std::string leaf = file.filename().string();
    ASSERT_TRUE(std::regex_match(leaf, m, name)) << leaf;
    counters.push_back(std::stoi(m[1]));
    // The file's grandparent is temp, so each answer sits one private folder down.
    EXPECT_EQ(file.parent_path().parent_path(), fs::path(root.paths().temp()));
    EXPECT_FALSE(fs::exists(file.parent_path()));  // folder and answer removed
  }
  EXPECT_EQ(counters[1], counters[0] + 1);
  // Both answer folders were made with mode 700, open to the owner alone.
  EXPECT_EQ(root.answer_dir_modes(), "700\n700\n");
}

TEST_F(Client, UserSideAnswerFromTheRealHelperExecutable) {
  // `open` runs the helper executable's check-access role with the arguments after "--args".
  platform::Paths p = root.paths();
  p.open = (root.root() / "open-helper").string();
  // The open arguments are -n, -g, -a, the bundle, --args, --keyhelper-check-access and the file.
  // So $6 is --keyhelper-check-access and $7 the answer file, which the built helper receives as
  // its own arguments.
  write_file(p.open, "#!/bin/sh\nexec '" LUMAREL_BINARY_DIR "/helper/lumarel-keyhelper' \"$6\" \"$7\"\n");
  fs::permissions(p.open, fs::perms::owner_all);
  platform::ScopedPaths scoped(p);
  const auto answer = user_side_access();
  ASSERT_TRUE(answer);
  // The real answer depends on the machine, so any of the three words is accepted.
  EXPECT_TRUE(*answer == "granted" || *answer == "denied" || *answer == "unknown") << *answer;
}

// A failed open gives no answer and no polling. An open that succeeds with no answer file is
// polled 50 times, 100 ms apart, 5 s in all, before giving up. An open command that does not exist
// gives no answer either.
TEST_F(Client, UserSideGivesNothingWhenOpenFailsOrNobodyAnswers) {
  root.set_open_exit(1);
  root.set_user_answer("granted");
  EXPECT_EQ(user_side_access(), std::nullopt);
  EXPECT_EQ(elapsed(), platform::Nanos::zero());  // no polling after a failed open
  root.set_open_exit(0);
  fs::remove(root.root() / "answer");
  EXPECT_EQ(user_side_access(), std::nullopt);
  EXPECT_EQ(elapsed(), 50 * 100ms);
  platform::Paths no_open = root.paths();
  no_open.open = (root.root() / "missing-open").string();
  platform::ScopedPaths scoped(no_open);
  EXPECT_EQ(user_side_access(), std::nullopt);
}

// The daemon lacks access and the user side gives nothing, so the client reports needs_approval
// with the status request as its only request.
TEST_F(Client, DaemonWithoutAccessAndNoUserAnswerNeedsApprovalWithoutRestart) {
  root.set_open_exit(1);
  ScriptedDaemon daemon(root, Json::array({{expect("status"), send(daemon_status("unknown"))}}));
  EXPECT_EQ(status_with(false), HelperStatus::needs_approval());
  EXPECT_EQ(daemon.requests(0).size(), 1u);
}

// The first connection sends the reply and a key in one write, then a key with no label, which
// reaches the callback as "·". Its junk and unknown lines bring no event, and the released line
// after the Escape brings no second Escape. The second connection's release for the time limit
// comes through as one Escape.
TEST_F(Client, LockSendsTheIdsAndTheKeysThatCameWithTheReply) {
  Events events;
  ScriptedDaemon daemon(
      root, Json::array({
                {expect("lock"),
                 // The reply and the first key in one write.
                 raw("{\"event\":\"locked\",\"ok\":true}\n{\"event\":\"key\",\"label\":\"A\"}\n"),
                 send(Json::array({{{"event", "key"}}, {{"event", "key"}, {"label", "⏎"}}})),
                 raw("not json\n{\"event\":\"surprise\"}\n{\"event\":\"released\",\"reason\":\"other\"}\n"),
                 send({{"event", "escape"}}), send({{"event", "released"}, {"reason", "escape"}})},
                {expect("lock"), send({{"event", "locked"}, {"ok", true}}),
                 send({{"event", "released"}, {"reason", "time limit"}})},
            }));
  auto first = lock({}, recording(events));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(events.wait_for(4));
  (*first)->release();
  EXPECT_EQ(events.items(),
            (std::vector<Event>{Event::key("A"), Event::key("·"), Event::key("⏎"), Event::escape()}));

  Events second_events;
  auto second = lock({"hid:1", "hid:2"}, recording(second_events));
  ASSERT_TRUE(second);
  ASSERT_TRUE(second_events.wait_for(1));
  // Dropping the shared lock releases it as well.
  second->reset();
  EXPECT_EQ(second_events.items(), std::vector<Event>{Event::escape()});

  // Each connection is logged by a thread of its own: the first may still be on its way to its
  // end while the second is done.
  EXPECT_TRUE(eventually([&] { return daemon.ended(0) && daemon.requests(1).size() == 2; }));
  // An empty id list goes out as "devices":[], and the release adds {"cmd":"unlock"}.
  EXPECT_EQ(daemon.requests(0), (std::vector<Json>{Json::parse(R"({"cmd":"lock","devices":[]})"),
                                                   Json::parse(R"({"cmd":"unlock"})")}));
  EXPECT_EQ(daemon.requests(1)[0], Json::parse(R"({"cmd":"lock","devices":["hid:1","hid:2"]})"));
}

// A release by the lock's holder sends unlock, reports no Escape, and is idempotent.
TEST_F(Client, ReleaseEndsTheLockQuietly) {
  Events events;
  ScriptedDaemon daemon(root, Json::array({
                                  {expect("lock"), send({{"event", "locked"}, {"ok", true}}),
                                   send({{"event", "key"}, {"label", "Q"}})},
                              }));
  auto locked = lock({}, recording(events));
  ASSERT_TRUE(locked);
  ASSERT_TRUE(events.wait_for(1));
  (*locked)->release();
  (*locked)->release();  // a second release does nothing
  // Our own release is not the daemon going away: no Escape.
  EXPECT_EQ(events.items(), std::vector<Event>{Event::key("Q")});
  EXPECT_TRUE(eventually([&] { return daemon.ended(0); }));
  EXPECT_EQ(daemon.requests(0)[1], Json({{"cmd", "unlock"}}));
}

// The callback holds the last share of the lock and drops it on the reader thread, so release runs
// there and must not wait for that same thread. held_set keeps the callback waiting until held is
// filled. m guards held and seen.
TEST_F(Client, ReleaseFromInsideTheCallbackDoesNotDeadlock) {
  ScriptedDaemon daemon(
      root, Json::array({
                {expect("lock"), send({{"event", "locked"}, {"ok", true}}),
                 send(Json::array({{{"event", "key"}, {"label", "A"}}, {{"event", "key"}, {"label", "B"}}}))},
            }));
  std::shared_ptr<HelperLock> held;
  std::mutex m;
  std::vector<Event> seen;
  std::promise<void> released;
  std::promise<void> handed_over;
  std::shared_future<void> held_set = handed_over.get_future().share();
  auto callback = std::make_shared<const EventCallback>([&, held_set](const Event& e) {
    held_set.wait();
    std::shared_ptr<HelperLock> mine;
    {
      std::lock_guard g(m);
      seen.push_back(e);
      mine = std::move(held);
    }
    if (mine) {
      mine.reset();  // the last share: release runs here, on the reader
      released.set_value();
    }
  });
  auto locked = lock({}, callback);
  ASSERT_TRUE(locked);
  {
    std::lock_guard g(m);
    held = std::move(*locked);
  }
  handed_over.set_value();
  auto done = released.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return daemon.requests(0).size() == 2; }));
  std::lock_guard g(m);
  // Released after A: B, already read, is not reported any more.
  EXPECT_EQ(seen, std::vector<Event>{Event::key("A")});
}

// The daemon exits after sending K, and the client adds an Escape for the lost connection.
TEST_F(Client, ADaemonThatDiesMidLockEndsItWithEscape) {
  Events events;
  ScriptedDaemon daemon(root, Json::array({
                                  {expect("lock"), send({{"event", "locked"}, {"ok", true}}),
                                   send({{"event", "key"}, {"label", "K"}}), sleep_for(0.05), exit_daemon()},
                              }));
  auto locked = lock({}, recording(events));
  ASSERT_TRUE(locked);
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.items(), (std::vector<Event>{Event::key("K"), Event::escape()}));
}

// Code permission becomes permission_denied, and busy or error become failed, each keeping the
// daemon's text. A missing or non-string error becomes "the keyboard helper refused". An ok given
// as text is not taken as success. Watch refusals map the same way as lock refusals.
TEST_F(Client, RefusalsKeepTheDaemonsMessageAndKind) {
  struct Case {
    Json reply;
    Error expected;
  };
  const std::vector<Case> cases = {
      {{{"code", "permission"},
        {"error", "the keyboard helper isn't allowed in Input Monitoring yet"},
        {"ok", false}},
       Error::permission_denied("the keyboard helper isn't allowed in Input Monitoring yet")},
      {{{"code", "busy"}, {"error", "the keyboard is already locked"}, {"ok", false}},
       Error::failed("the keyboard is already locked")},
      {{{"code", "error"}, {"error", "no keyboards found to lock"}, {"ok", false}},
       Error::failed("no keyboards found to lock")},
      {{{"code", "permission"}, {"ok", false}}, Error::permission_denied("the keyboard helper refused")},
      {{{"error", 5}, {"ok", "true"}}, Error::failed("the keyboard helper refused")},
  };
  Json script = Json::array();
  for (const auto& c : cases) script.push_back({expect("lock"), send(c.reply)});
  // Watch connections follow all lock connections, matching the order of the two loops below.
  for (const auto& c : cases) script.push_back({expect("watch"), send(c.reply)});
  ScriptedDaemon daemon(root, script);
  for (const auto& c : cases) {
    auto r = lock({"hid:1"}, ignore_events());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << c.reply.dump();
  }
  for (const auto& c : cases) {
    auto r = watch(std::make_shared<const CleaningCallback>([] {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << c.reply.dump();
  }
}

TEST_F(Client, RequestFailuresHaveTheirTexts) {
  ScriptedDaemon daemon(
      root, Json::array({
                {expect("lock"), raw("{\"ok\":tru\n")},
                {expect("lock"), close_connection()},
                // {"event":"locked","ok":true} with a byte that is no UTF-8 before the line feed
                {expect("lock"), bytes("7b226576656e74223a226c6f636b6564222c226f6b223a747275657dff0a")},
            }));
  // Truncated JSON fails to parse as a bad reply.
  EXPECT_EQ(lock({}, ignore_events()).error(), Error::failed("keyboard helper sent a bad reply"));
  // The end of the stream reads as an empty line, which is no JSON value.
  EXPECT_EQ(lock({}, ignore_events()).error(), Error::failed("keyboard helper sent a bad reply"));
  // Invalid UTF-8 fails while reading, before parsing, and gets its own text.
  EXPECT_EQ(lock({}, ignore_events()).error(),
            Error::failed("keyboard helper didn't answer: stream did not contain valid UTF-8"));
}

// A ManualClock moves only when the loop below advances it, so the client's three-second wait for
// a reply passes only in those steps. The scripted daemon meanwhile sleeps far longer.
TEST(ClientTimeout, ADaemonThatDoesNotAnswerInThreeSecondsCountsAsMissing) {
  HelperRoot root;
  auto manual = std::make_shared<platform::ManualClock>(fresh_start());
  platform::ScopedClock scoped(manual);
  ScriptedDaemon daemon(root,
                        Json::array({{expect("status"), sleep_for(60)}, {expect("lock"), sleep_for(60)}}));
  auto status = std::async(std::launch::async, [] { return status_with(false); });
  ASSERT_TRUE(eventually([&] { return daemon.requests(0).size() == 1; }));
  // 50 ms of real waiting ends nothing while the clock stands still.
  EXPECT_EQ(status.wait_for(50ms), std::future_status::timeout);
  // Time moves only here; a few steps cover a read that began a moment after the request.
  while (status.wait_for(1ms) != std::future_status::ready) manual->advance(1s);
  EXPECT_EQ(status.get(), HelperStatus::missing());

  auto locked = std::async(std::launch::async, [] { return lock({}, ignore_events()); });
  ASSERT_TRUE(eventually([&] { return daemon.requests(1).size() == 1; }));
  while (locked.wait_for(1ms) != std::future_status::ready) manual->advance(1s);
  auto r = locked.get();
  ASSERT_FALSE(r);
  // The timed-out read reports the system's text for EAGAIN.
  EXPECT_EQ(r.error(), Error::failed("keyboard helper didn't answer: Resource temporarily unavailable"));
}

// Cleaning lines call the callback, while junk and key lines are ignored, giving 2 calls. The
// daemon closing the connection turns alive false. The second watch is ended from this side: reset
// turns alive false at once and sends no request.
TEST_F(Client, WatchReportsCleaningAndItsEnd) {
  std::atomic<int> cleanings{0};
  auto callback = std::make_shared<const CleaningCallback>([&] { ++cleanings; });
  ScriptedDaemon daemon(
      root, Json::array({
                {expect("watch"), raw("{\"event\":\"watching\",\"ok\":true}\n{\"event\":\"cleaning\"}\n"),
                 raw("junk\n{\"event\":\"key\",\"label\":\"A\"}\n"), send({{"event", "cleaning"}}),
                 close_connection()},
                {expect("watch"), send({{"event", "watching"}, {"ok", true}})},
            }));
  auto first = watch(callback);
  ASSERT_TRUE(first) << first.error().display();
  auto alive = (*first)->alive();
  EXPECT_TRUE(eventually([&] { return !alive->load(); }));  // the daemon's side ended
  EXPECT_EQ(cleanings, 2);

  auto second = watch(callback);
  ASSERT_TRUE(second);
  auto second_alive = (*second)->alive();
  EXPECT_TRUE(second_alive->load());
  second->reset();
  EXPECT_FALSE(second_alive->load());
  EXPECT_TRUE(eventually([&] { return daemon.ended(1); }));
  EXPECT_EQ(daemon.requests(1), std::vector<Json>{Json({{"cmd", "watch"}})});  // no request on release
}

// open_input_monitoring opens the settings location through open, and request_access_from_app
// opens the installed bundle with --keyhelper-request-access.
TEST_F(Client, SettingsAndAccessRequestsGoThroughOpen) {
  open_input_monitoring();
  request_access_from_app();
  EXPECT_EQ(root.open_calls(),
            (std::vector<std::vector<std::string>>{
                {"x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
                {"-n", "-g", "-a", root.paths().installed_bundle, "--args", "--keyhelper-request-access"}}));
}

}  // namespace
}  // namespace keylock::mac_helper
