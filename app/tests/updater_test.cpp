// The updater and update commands against a loopback HTTPS server (python, a throwaway
// self-signed certificate) with downloads signed by the minisign tool with a throwaway key.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "app_fixture.hpp"
#include "lumarel/testing/files.hpp"
#include "lumarel/testing/wait.hpp"
#include "session.hpp"
#include "update_feed.hpp"
#include "updates.hpp"

namespace lumarel_lib {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace updates;

TEST(Minisign, SignaturesOfTheToolVerifyAndNothingElseDoes) {
  ASSERT_GE(sodium_init(), 0);
  Feed feed;
  const std::string data = "the new program\n";
  const auto signature = feed.sign(data);
  EXPECT_TRUE(minisign_verify(feed.public_key(), signature, data));

  const struct {
    const char* what;
    std::string key, sig, data;
    const char* error;
  } refused[] = {
      {"tampered data", feed.public_key(), signature, "the new program!\n", "does not match the download"},
      {"wrong key", feed.public_key("other"), signature, data, "another key"},
      {"legacy signature", feed.public_key(), feed.sign(data, "key", true), data,
       "algorithm is not accepted"},
      {"changed trusted comment", feed.public_key(),
       [&] {
         auto s = signature;
         s.replace(s.find("lumarel 1.2.0"), 7, "LUMAREL");
         return s;
       }(),
       data, "trusted comment"},
      {"no signature", feed.public_key(), "", data, "not a minisign signature"},
      {"no key", "", signature, data, "not a minisign public key"},
  };
  for (const auto& r : refused) {
    auto verified = minisign_verify(r.key, r.sig, r.data);
    ASSERT_FALSE(verified) << r.what;
    EXPECT_NE(verified.error().find(r.error), std::string::npos) << r.what << ": " << verified.error();
  }
}

TEST(Versions, PrecedenceFollowsSemanticVersioning) {
  const struct {
    const char *offered, *current;
    std::optional<bool> newer;
  } cases[] = {
      {"1.1.1", "1.1.0", true},
      {"1.2.0", "1.1.9", true},
      {"2.0.0", "1.9.9", true},
      {"1.1.0", "1.1.0", false},
      {"1.0.9", "1.1.0", false},
      {"1.10.0", "1.9.0", true},
      {"1.1.0", "1.1.0-beta", true},
      {"1.1.0-beta", "1.1.0", false},
      {"1.1.0-beta.2", "1.1.0-beta.10", false},
      {"1.1.0-rc.1", "1.1.0-beta.9", true},
      {"1.1.0+b2", "1.1.0+b1", false},
      {"v1.2.0", "1.1.0", std::nullopt},
      {"latest", "1.1.0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newer_version(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;
}

TEST(Updater, TheEndpointsAreTriedInOrderOverHttpsOnly) {
  Feed feed;
  const std::string program = "#!/bin/sh\necho new\n";
  // Only the second endpoint has a manifest.
  feed.publish("releases/latest.json", "1.2.0", program, feed.sign(program), "Faster locks");
  Updater updater(feed.config());
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.2.0");
  EXPECT_EQ((*found)->current_version, "1.1.0");
  EXPECT_EQ((*found)->notes, "Faster locks");

  // The first endpoint wins once it has one.
  feed.publish("cdn/latest.json", "1.1.0", program, feed.sign(program));
  found = updater.check();
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_FALSE(*found) << "the first endpoint offers no newer version";

  // Plain HTTP and an untrusted certificate deliver nothing.
  auto plain = feed.config();
  for (auto& e : plain.endpoints) e.replace(0, 5, "http");
  auto failed = Updater(plain).check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().unreachable);
  EXPECT_FALSE(failed.error().no_manifest);
  auto untrusted = feed.config();
  untrusted.ca_file = "";
  failed = Updater(untrusted).check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().unreachable);
  EXPECT_FALSE(failed.error().no_manifest);

  // A server that answers without a manifest is reached: no release is published there.
  auto missing = feed.config();
  missing.endpoints = {feed.url("none/latest.json")};
  failed = Updater(missing).check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().no_manifest);
  EXPECT_FALSE(failed.error().unreachable);

  // A manifest with a version that is not one is a failure of its own kind.
  write_file(feed.www / "cdn/latest.json", R"({"version": "soon"})");
  failed = updater.check();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().no_manifest);
}

TEST(Updater, OnlyAVerifiedDownloadIsInstalled) {
  Feed feed;
  const std::string program = "#!/bin/sh\necho new\n";
  auto config = feed.config();
  write_file(config.target, "old");
  const Update good{"1.2.0", "1.1.0", std::nullopt, feed.url("download.bin"), feed.sign(program)};
  write_file(feed.www / "download.bin", program);
  Updater updater(config);
  std::size_t seen = 0;
  auto bytes = updater.download(good, [&](std::size_t n, std::optional<std::size_t>) { seen += n; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, program);
  EXPECT_EQ(seen, program.size());
  ASSERT_TRUE(updater.install(good, *bytes));
  EXPECT_EQ(read_file(config.target), program);
  EXPECT_EQ(fs::status(config.target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  write_file(config.target, "old");
  write_file(feed.www / "download.bin", program + "rm -rf /\n");
  auto tampered = updater.download(good, {});
  ASSERT_FALSE(tampered);
  EXPECT_NE(tampered.error().find("signature"), std::string::npos) << tampered.error();

  write_file(feed.www / "download.bin", program);
  const Update other_key{"1.2.0", "1.1.0", std::nullopt, feed.url("download.bin"),
                         feed.sign(program, "other")};
  EXPECT_FALSE(updater.download(other_key, {}));
  EXPECT_EQ(read_file(config.target), "old");
}

// A port on this machine where nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(Updater, TransfersStopAtTheirTimeAndSizeLimits) {
  Feed feed;
  const std::string program = "#!/bin/sh\necho new\n";
  auto config = feed.config();
  config.manifest_limits.total = std::chrono::seconds(1);
  config.download_limits.most_bytes = 1024 * 1024;

  // A server that trickles its manifest is given up at the limit, and counts as not reached.
  config.endpoints = {feed.url("trickle/latest.json")};
  auto slow = Updater(config).check();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().unreachable);
  EXPECT_NE(slow.error().text.find("too slow (1 s at most"), std::string::npos) << slow.error().text;

  // A download past its bound stops as soon as it passes it, whether its length was announced
  // or not; the server could send little more than the bound before the client stopped reading.
  for (const char* path : {"endless/download.bin", "announced/download.bin"}) {
    SCOPED_TRACE(path);
    const Update update{"1.2.0", "1.1.0", std::nullopt, feed.url(path), feed.sign(program)};
    auto bytes = Updater(config).download(update, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), feed.url(path) + ": larger than 1 MiB");
  }
  std::vector<std::string> sent;
  ASSERT_TRUE(
      lumarel::testing::eventually([&] { return (sent = noted(feed.dir / "endless.log")).size() == 2; }));
  for (const auto& count : sent) EXPECT_LT(std::stoull(count), 64ull * 1024 * 1024) << count;
}

// The application with its updater pointed at the feed.
class Updates : public AppTest {
 protected:
  std::unique_ptr<Feed> feed = std::make_unique<Feed>();
  const std::string program = "#!/bin/sh\necho new\n";

  void SetUp() override {
    threads_before = baseline_threads();
    platform::set_secure_input_shown(false);
    world->set_trusted(true);
    auto built = configure(fake, StartOptions{false, false})
                     .manage(std::make_shared<UpdaterConfig>(feed->config()))
                     .build(app_context());
    ASSERT_TRUE(built) << built.error();
    app = *built;
    fake->start(*app, on_run_event);
    load_tour();
    write_file(feed->dir / "installed", "old");
  }
  const Json offered = {{"version", "1.2.0"}, {"currentVersion", "1.1.0"}, {"notes", "Faster locks"}};
};

TEST_F(Updates, ACheckStoresAndAnnouncesAndInstallRestarts) {
  feed->publish("cdn/latest.json", "1.2.0", program, feed->sign(program), "Faster locks");
  EXPECT_EQ(call("check_for_update"), offered);
  EXPECT_EQ(emitted("update-available"), std::vector<Json>{offered});
  const auto answer = fake->invoke("main", "install_update");
  ASSERT_TRUE(fake->run_until([&] { return fake->exit_code() == 0; }));
  EXPECT_FALSE(answer->done) << "a successful install never answers";
  EXPECT_EQ(read_file(feed->dir / "installed"), program);
  fake->finish(*app);
  EXPECT_EQ(fake->restarts(), 1);
}

TEST_F(Updates, ARefusedDownloadLeavesNothingPending) {
  feed->publish("cdn/latest.json", "1.2.0", program, feed->sign(program), "Faster locks");
  EXPECT_EQ(call("check_for_update"), offered);
  write_file(feed->www / "download.bin", program + "tampered\n");
  const auto error = call_error("install_update");
  EXPECT_EQ(error.rfind("Couldn't install the update: ", 0), 0u) << error;
  EXPECT_EQ(call_error("install_update"), "No update is ready to install");
  EXPECT_EQ(read_file(feed->dir / "installed"), "old");
  EXPECT_EQ(fake->restarts(), 0);
}

TEST_F(Updates, NoNewerVersionOrNoFeedEmptiesPendingAndAnswersNull) {
  feed->publish("cdn/latest.json", "1.2.0", program, feed->sign(program), "Faster locks");
  EXPECT_EQ(call("check_for_update"), offered);
  feed->publish("cdn/latest.json", "1.1.0", program, feed->sign(program));
  EXPECT_EQ(call("check_for_update"), nullptr);
  EXPECT_EQ(call_error("install_update"), "No update is ready to install");
  fs::remove_all(feed->www);
  EXPECT_EQ(call("check_for_update"), nullptr);
  EXPECT_EQ(emitted("update-available").size(), 1u);
}

TEST_F(Updates, WhileLockedChecksStillRunButInstallWaits) {
  feed->publish("cdn/latest.json", "1.2.0", program, feed->sign(program), "Faster locks");
  call("start_lock", {{"durationSecs", 60}, {"armDelayMs", 5000}, {"deviceIds", Json::array()}});
  ASSERT_FALSE(app->state<AppState>()->is_idle());
  EXPECT_EQ(call("check_for_update"), offered);
  EXPECT_EQ(emitted("update-available").size(), 1u);
  EXPECT_EQ(call_error("install_update"), "Unlock the keyboard before updating");
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return app->state<AppState>()->is_idle(); }));
  // Still pending: now it installs.
  fake->invoke("main", "install_update");
  ASSERT_TRUE(fake->run_until([&] { return fake->exit_code() == 0; }));
  EXPECT_EQ(read_file(feed->dir / "installed"), program);
}

// A manifest cannot pass off a genuinely signed release as another version: the signature's
// trusted comment must name the version offered.
TEST_F(Updates, AManifestReplayingAnotherSignedReleaseIsRefused) {
  const struct {
    const char* what;
    const char* offered;
    std::optional<std::string> comment;
  } replayed[] = {
      {"an older release offered as newer", "9.9.9", "lumarel 1.0.0"},
      {"a pre-release offered as the release", "1.2.0", "lumarel 1.2.0-beta.1"},
      {"the version only inside a word", "1.2.0", "lumarel-1.2.0"},
      {"no version in the comment", "1.2.0", std::nullopt},
  };
  for (const auto& r : replayed) {
    SCOPED_TRACE(r.what);
    feed->publish("cdn/latest.json", r.offered, program, feed->sign(program, "key", false, r.comment));
    ASSERT_EQ(call("check_for_update")["version"], r.offered);
    const auto error = call_error("install_update");
    EXPECT_EQ(error,
              std::string("Couldn't install the update: the signature was made for another version than ") +
                  r.offered);
    EXPECT_EQ(read_file(feed->dir / "installed"), "old");
    EXPECT_EQ(call_error("install_update"), "No update is ready to install");
  }
  // An honest newer release still installs.
  feed->publish("cdn/latest.json", "1.2.0", program,
                feed->sign(program, "key", false, "lumarel\t1.2.0  (stable)"));
  ASSERT_EQ(call("check_for_update")["version"], "1.2.0");
  fake->invoke("main", "install_update");
  ASSERT_TRUE(fake->run_until([&] { return fake->exit_code() == 0; }));
  EXPECT_EQ(read_file(feed->dir / "installed"), program);
  fake->finish(*app);
  EXPECT_EQ(fake->restarts(), 1);
}

// Runs the checker loop on a thread of the test; counts its wake-ups.
struct Checker {
  std::atomic<bool> stop{false};
  std::atomic<int> wakes{0};
  std::atomic<bool> ended{false};
  std::thread thread;
  std::shared_ptr<platform::ManualClock> clock;
  Checker(const webshell::App& app, std::shared_ptr<platform::ManualClock> c) : clock(std::move(c)) {
    thread = std::thread([this, app] {
      run_checker(app, [this] {
        ++wakes;
        return stop.load();
      });
      ended = true;
    });
  }
  ~Checker() {
    stop = true;
    while (!ended.load()) {
      clock->advance(std::chrono::hours(7));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread.join();
  }
};

TEST_F(Updates, TheCheckerChecksAt20SecondsThenEverySixHours) {
  feed->publish("cdn/latest.json", "1.2.0", program, feed->sign(program), "Faster locks");
  auto announced = [&] { return emitted("update-available").size(); };
  Checker checker(*app, clock);
  ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; }));
  fake->advance(19s);
  fake->run_until([] { return false; }, 20ms);
  EXPECT_EQ(checker.wakes.load(), 0);
  EXPECT_EQ(announced(), 0u);
  fake->advance(1s);
  ASSERT_TRUE(fake->run_until([&] { return announced() == 1; }));
  ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; }));
  fake->advance(std::chrono::seconds(21599));
  fake->run_until([] { return false; }, 20ms);
  EXPECT_EQ(announced(), 1u);
  fake->advance(1s);
  ASSERT_TRUE(fake->run_until([&] { return announced() == 2; }));
}

TEST_F(Updates, ACheckTimeInsideASessionPassesWithoutACheck) {
  feed->publish("cdn/latest.json", "1.2.0", program, feed->sign(program), "Faster locks");
  auto announced = [&] { return emitted("update-available").size(); };
  Checker checker(*app, clock);
  ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; }));
  call("start_lock", {{"durationSecs", 600}, {"armDelayMs", 0}, {"deviceIds", Json::array()}});
  fake->advance(20s);
  ASSERT_TRUE(fake->run_until([&] { return checker.wakes.load() == 1; }));
  // The checker asleep again and the session's tick waiting: the check time has passed.
  ASSERT_TRUE(fake->run_until([&] { return waiters() >= 2; }));
  EXPECT_FALSE(app->state<AppState>()->is_idle());
  call("unlock");
  ASSERT_TRUE(fake->run_until([&] { return app->state<AppState>()->is_idle(); }));
  fake->run_until([] { return false; }, 50ms);
  EXPECT_EQ(announced(), 0u) << "no check is made up when the session ends";
  fake->advance(std::chrono::seconds(21599));
  fake->run_until([] { return false; }, 20ms);
  EXPECT_EQ(announced(), 0u);
  fake->advance(1s);
  ASSERT_TRUE(fake->run_until([&] { return announced() == 1; }));
}

// Offline, the check the user asked for says it could not check; the pending update stays, and
// the quiet check of the checker thread tells the pages nothing.
TEST_F(Updates, AnUnreachableServerIsNotAnUpToDateAnswer) {
  feed->publish("cdn/latest.json", "1.2.0", program, feed->sign(program), "Faster locks");
  EXPECT_EQ(call("check_for_update"), offered);
  const auto config = app->try_state<UpdaterConfig>();
  ASSERT_TRUE(config);
  const int port = closed_port();
  config->endpoints = {"https://127.0.0.1:" + std::to_string(port) + "/cdn/latest.json",
                       "https://127.0.0.1:" + std::to_string(port) + "/releases/latest.json"};
  EXPECT_EQ(call_error("check_for_update"), kUnreachable);
  {
    const auto slot = pending(*app);
    std::lock_guard<std::mutex> guard(slot->mutex);
    EXPECT_TRUE(slot->update) << "a check that learned nothing keeps what the last one found";
  }

  ::testing::internal::CaptureStderr();
  {
    Checker checker(*app, clock);
    ASSERT_TRUE(fake->run_until([&] { return clock->waiting() >= 1; }));
    fake->advance(20s);
    ASSERT_TRUE(fake->run_until([&] { return checker.wakes.load() == 1 && clock->waiting() >= 1; }));
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("update check: no update server could be reached"), std::string::npos) << said;
  EXPECT_EQ(said.find("update check failed"), std::string::npos) << said;
  EXPECT_EQ(emitted("update-available").size(), 1u);
}

// Update work waits on the network on a thread of its own, and one check at a time: however
// often the pages ask while a trickling server holds a check, one thread asks the server once,
// the panel's commands are answered meanwhile, and every request gets that check's answer.
TEST_F(Updates, ChecksAskedForWhileOneRunsJoinItAndLeaveThePageCommandsAnswered) {
  const auto config = app->try_state<UpdaterConfig>();
  ASSERT_TRUE(config);
  config->endpoints = {feed->url("trickle/latest.json")};
  // Only the test ends the transfers: no limit may end them first on a slow machine.
  config->manifest_limits.total = std::chrono::minutes(10);
  config->manifest_limits.slow_time = std::chrono::minutes(10);
  std::vector<std::shared_ptr<webshell::fake::Answer>> checks;
  for (int i = 0; i < 300; ++i) checks.push_back(fake->invoke("main", "check_for_update"));
  ASSERT_TRUE(lumarel::testing::eventually([&] { return noted(feed->dir / "trickle.log").size() == 1; }));
  const auto names = thread_names();
  std::size_t tasks = 0;
  for (std::size_t at = names.find(" update-task"); at != std::string::npos;
       at = names.find(" update-task", at + 1))
    ++tasks;
  EXPECT_EQ(tasks, 1u) << names;
  // Asked for once the check has reached the server: it joins that check too.
  checks.push_back(fake->invoke("main", "check_for_update"));

  const auto keyboards = fake->invoke("main", "list_keyboards");
  ASSERT_TRUE(fake->run_until([&] { return keyboards->done; }));
  EXPECT_TRUE(keyboards->ok) << keyboards->body;
  for (const auto& c : checks) EXPECT_FALSE(c->done) << "the server still trickles";

  write_file(feed->dir / "stop-trickle", "");
  ASSERT_TRUE(fake->run_until(
      [&] { return std::all_of(checks.begin(), checks.end(), [](const auto& c) { return c->done; }); }));
  for (const auto& c : checks) {
    EXPECT_FALSE(c->ok);
    EXPECT_EQ(c->body, kUnreachable);
  }
  EXPECT_EQ(noted(feed->dir / "trickle.log").size(), 1u);
  // The next request, after the answer, is a check of its own.
  std::filesystem::remove(feed->dir / "stop-trickle");
  feed->publish("cdn/latest.json", "1.2.0", program, feed->sign(program), "Faster locks");
  config->endpoints = {feed->url("cdn/latest.json")};
  EXPECT_EQ(call("check_for_update"), offered);
}

// Quitting while update work waits on a slow server ends that work at once: the transfer is cut,
// nothing is installed, and the program is not started again.
struct QuitCase {
  const char* what;
  bool download;  // else a check
};

class QuitDuringUpdateWork : public Updates, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitDuringUpdateWork, EndsItAtOnceWithoutInstallingOrRestarting) {
  const auto config = app->try_state<UpdaterConfig>();
  ASSERT_TRUE(config);
  // Only the quit may end the transfers: no limit may end them first on a slow machine.
  for (auto* limits : {&config->manifest_limits, &config->download_limits}) {
    limits->total = std::chrono::minutes(10);
    limits->slow_time = std::chrono::minutes(10);
  }
  std::shared_ptr<webshell::fake::Answer> work;
  if (GetParam().download) {
    // A download whose second half the server sends only once released.
    feed->publish_held(program);
    ASSERT_EQ(call("check_for_update")["version"], "1.2.0");
    work = fake->invoke("main", "install_update");
    ASSERT_TRUE(lumarel::testing::eventually([&] { return noted(feed->dir / "held.log").size() == 1; }));
  } else {
    config->endpoints = {feed->url("trickle/latest.json")};
    work = fake->invoke("main", "check_for_update");
    ASSERT_TRUE(lumarel::testing::eventually([&] { return noted(feed->dir / "trickle.log").size() == 1; }));
  }
  // Should the quit wait for the server after all, the server gives in after a minute, so that
  // the test ends and shows how long it waited.
  std::atomic<bool> quit_done{false};
  std::thread give_in([&] {
    lumarel::testing::eventually([&] { return quit_done.load(); }, std::chrono::seconds(60));
    write_file(feed->dir / "stop-trickle", "");
    write_file(feed->dir / "release-held", "");
  });
  const auto began = std::chrono::steady_clock::now();
  fake->finish(*app);
  const auto took = std::chrono::steady_clock::now() - began;
  quit_done = true;
  give_in.join();
  // The work is cut at once; the bound only catches a wait for the server.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(fake->restarts(), 0);
  EXPECT_EQ(read_file(feed->dir / "installed"), "old");
}

INSTANTIATE_TEST_SUITE_P(Updates, QuitDuringUpdateWork,
                         ::testing::Values(QuitCase{"check", false}, QuitCase{"download", true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace lumarel_lib
