// Installing the helper with the Linux forms: pkexec for the password prompt and a systemd unit
// started by systemctl, both as stand-ins acting on a temporary root; the unit checked by
// systemd-analyze; the installed service running the real daemon, asked "status" on its socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "helper_test_support.hpp"
#include "keylock/helper/bundle.hpp"
#include "keylock/helper/install.hpp"
#include "keylock/helper/install_app.hpp"
#include "keylock/helper/roles.hpp"
#include "platform/process.hpp"
#include "platform/service.hpp"

namespace {

namespace fs = std::filesystem;
namespace mh = keylock::mac_helper;
using namespace helper_test;
using namespace std::chrono_literals;

// The service name used for the unit file, its wants link, every systemctl call checked below and
// the pid files read in TearDown and daemon_pid.
constexpr const char* kUnit = "app.lumarel.keyhelper.service";

// The systemd-analyze that ships with systemd, when this machine has it.
std::optional<std::string> systemd_analyze() {
  // Only these two locations are tried; when neither is executable, callers skip the verify step.
  for (const char* path : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (::access(path, X_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

// What systemd-analyze verify says about a unit file: empty when it has nothing to object to.
std::string verify_unit(const std::string& unit_file) {
  // systemd_analyze() is dereferenced without a check, so callers must first make sure it has a
  // value. --man=no keeps verify from checking that man pages exist.
  auto run = platform::run_process(*systemd_analyze(), {"verify", "--man=no", unit_file});
  // A process that could not be started returns its error text as the objection.
  if (!run) return run.error();
  // A unit passes only with a successful exit and nothing on stderr; any stderr output counts as
  // an objection.
  if (run->succeeded() && run->err.empty()) return "";
  // -1 stands for a missing exit code, and stderr comes before stdout in the text.
  return "exit " + std::to_string(run->exit_code.value_or(-1)) + ": " + run->err + run->out;
}

// One request on the daemon's socket; the reply line, or "" when none comes in time.
std::string ask(const std::string& socket_path, const std::string& request) {
  // Connecting is retried every 50 ms for up to 60 s, because the socket may not exist yet right
  // after the service starts.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sockaddr_un{} zeroed the buffer and at most size minus one bytes are copied, so sun_path
    // stays NUL-terminated even when a long path is truncated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      std::string reply;
      // MSG_NOSIGNAL makes a peer that closed return an error instead of raising SIGPIPE in the
      // test. A short send yields an empty reply.
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char chunk[4096];
        // Reads until a newline has arrived, the peer closes or fails, or 30 s pass with nothing
        // readable. Any bytes after the newline are returned too.
        while (reply.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
          ssize_t n = ::read(fd, chunk, sizeof chunk);
          if (n <= 0) break;
          reply.append(chunk, static_cast<std::size_t>(n));
        }
      }
      ::close(fd);
      // Once connected there is no retry, so an empty reply ends the call.
      return reply;
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

std::string ask_status(const std::string& socket_path) { return ask(socket_path, "{\"cmd\":\"status\"}\n"); }

// Signal 0 only checks that the process exists and may be signalled; a zombie still counts as
// running.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0; }

class LinuxWorld : public helper_test::StandinTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root side runs without a password only for root";
    ASSERT_FALSE(root_.path().empty());
    // The fixture's paths live under the temporary root, so the install never touches the real
    // system folders.
    use_probe(helper_test::linux_paths_under(root_.path()));
  }

  void TearDown() override {
    // A supervisor a failed test left running is stopped with what it supervises.
    const std::string state = root_ / "run/systemctl-standin/";
    for (const char* file : {".supervisor", ".pid"}) {
      std::string pid = read_file(state + kUnit + file);
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  // An unsigned bundle in a user's staging folder, owned by that user, with its digest.
  std::pair<std::string, std::string> stage(const std::string& name = "stage",
                                            const std::string& note = "v1") {
    // note.txt gets mode 0600, and every entry is handed to uid and gid 65534, not root. The
    // install therefore has to take over files root does not own, and expect_root_owned_with_modes
    // checks the result.
    const std::string bundle = root_ / (name + "/Lumarel Keyboard Helper.app");
    EXPECT_TRUE(mh::write_bundle(bundle));
    write_file(bundle + "/Contents/Resources/note.txt", note);
    ::chmod((bundle + "/Contents/Resources/note.txt").c_str(), 0600);
    for (const auto& entry : fs::recursive_directory_iterator(root_ / name)) {
      // lchown changes the owner of a symlink itself rather than of its target.
      EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    // The digest is taken after the ownership change, and an empty string is returned when it
    // could not be computed.
    auto digest = mh::bundle_digest(bundle);
    EXPECT_TRUE(digest);
    return {bundle, digest ? *digest : std::string()};
  }

  std::string unit_file() const { return paths_.unit_dir + "/" + kUnit; }
  std::string wants_link() const { return paths_.unit_dir + "/multi-user.target.wants/" + kUnit; }

  // Returns 0 while no pid is recorded, as happens between a daemon's exit and its restart.
  pid_t daemon_pid() {
    std::string pid = read_file(root_ / "run/systemctl-standin/" + kUnit + ".pid");
    return pid.empty() ? 0 : std::stoi(pid);
  }

  helper_test::LinuxForms forms_;
  // The stand-ins act on the temporary root; the probe takes its paths and forms from these.
  ScopedEnv root_env_{"LUMAREL_TEST_ROOT", root_.path()};
  ScopedEnv standins_env_{"LUMAREL_TEST_STANDINS", helper_test::standins_dir()};
  ScopedEnv system_env_{"LUMAREL_TEST_SYSTEM", "linux"};
};

// The unit for the default paths. ExecStart quotes the executable, whose path holds spaces, and
// its argument. Restart=always with RestartSec=1 and StartLimitIntervalSec=0 restarts the daemon
// after each exit without a start limit, which the restart check below depends on.
TEST(SystemdUnit, IsTheExactText) {
  platform::ScopedPaths defaults{platform::Paths()};
  EXPECT_EQ(platform::service::systemd_manager()->definition(mh::helper_job()),
            "[Unit]\n"
            "Description=Lumarel keyboard helper\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/usr/local/libexec/Lumarel Keyboard Helper.app/Contents/MacOS/lumarel-keyhelper\" "
            "\"--keyhelper\"\n"
            "Restart=always\n"
            "RestartSec=1\n"
            "StandardOutput=journal\n"
            "StandardError=append:/var/log/app.lumarel.keyhelper.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(platform::service::systemd_manager()->definition_path(mh::helper_job()),
            "/etc/systemd/system/app.lumarel.keyhelper.service");
}

TEST(SystemdUnit, OddPathsReachSystemdUnchanged) {
  auto analyze = systemd_analyze();
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed here (package systemd)";
  TempRoot root;
  int count = 0;
  // systemd finds the executable only when the quoting of ExecStart is read back exactly. (It
  // refuses quotation marks, backslashes and control characters in an executable's name.)
  for (const std::string folder : {"plain", "two  spaces", "per%cent", "dollar$HOME", "50%%d$$"}) {
    platform::Paths p = platform::Paths().under(root.path() + "/" + folder);
    platform::ScopedPaths scoped(p);
    const std::string exe = mh::installed_executable();
    // The executable must exist and be executable, or verify objects to the command, as the
    // missing case below shows.
    write_file(exe, "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    // Each folder gets its own unit file, numbered unit-1.service to unit-5.service.
    const std::string unit = root / ("unit-" + std::to_string(++count) + ".service");
    auto manager = platform::service::systemd_manager();
    write_file(unit, manager->definition(mh::helper_job()));
    EXPECT_EQ(verify_unit(unit), "") << folder;
  }
  // The check can fail: a command that is not there is reported.
  platform::ScopedPaths missing(platform::Paths().under(root / "missing"));
  write_file(root / "missing.service", platform::service::systemd_manager()->definition(mh::helper_job()));
  EXPECT_NE(verify_unit(root / "missing.service"), "");
}

TEST(LinuxStaging, TheBundleIsWrittenFromTheRunningProgramAndLeftUnsigned) {
  TempRoot root;
  platform::Paths p = helper_test::linux_paths_under(root.path());
  // A program inside an application bundle with a helper beside it: without code signing that
  // helper cannot be verified, so it is not used.
  p.current_exe = root / "Lumarel.app/Contents/MacOS/lumarel";
  write_file(p.current_exe, "#!/bin/sh\n");
  write_file(
      root / "Lumarel.app/Contents/Helpers/Lumarel Keyboard Helper.app/Contents/MacOS/lumarel-keyhelper",
      "not verified\n");
  platform::ScopedPaths scoped(p);
  // Staging copies the running program into a new bundle and ignores the helper beside it. The
  // bundle holds only Info.plist and the executable, and the executable's bytes are those of
  // current_exe.
  auto staged = mh::stage_bundle();
  ASSERT_TRUE(staged) << staged.error().message();
  auto files = mh::bundle_files(staged->bundle);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/lumarel-keyhelper"}));
  EXPECT_EQ(read_file(staged->bundle + "/Contents/MacOS/lumarel-keyhelper"), "#!/bin/sh\n");
  EXPECT_EQ(staged->digest, mh::bundle_digest(staged->bundle).value());
  fs::remove_all(staged->directory);
}

// The install removes the older helper and the work folder, writes the unit as root with mode 0644
// and links it under multi-user.target.wants. systemctl is called in this order: disable the old
// service, reload, then enable and start the new one.
TEST_F(LinuxWorld, InstallWritesBundleAndUnitAsRootAndEnablesTheService) {
  auto [staged, digest] = stage();
  write_file(paths_.older_helper, "old helper");
  auto installed = mh::install(staged, digest);
  ASSERT_TRUE(installed) << installed.error();

  const std::string bundle = paths_.installed_bundle;
  EXPECT_EQ(bundle, root_ / "usr/local/libexec/Lumarel Keyboard Helper.app");
  // Stops the test if the ownership check reported a fatal failure.
  ASSERT_NO_FATAL_FAILURE(expect_root_owned_with_modes(bundle));
  EXPECT_EQ(read_file(bundle + "/Contents/Resources/note.txt"), "v1");
  EXPECT_FALSE(fs::exists(paths_.older_helper));
  EXPECT_FALSE(fs::exists(paths_.install_work_dir));

  struct stat st {};
  ASSERT_EQ(::stat(unit_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(unit_file()), platform::service::systemd_manager()->definition(mh::helper_job()));
  EXPECT_NE(read_file(unit_file()).find(mh::installed_executable()), std::string::npos);
  EXPECT_EQ(fs::read_symlink(wants_link()), unit_file());
  EXPECT_EQ(calls("systemctl"),
            (Calls{{"disable", "--now", kUnit}, {"daemon-reload"}, {"enable", "--now", kUnit}}));
  if (systemd_analyze()) {
    EXPECT_EQ(verify_unit(unit_file()), "");
  }
}

// Each tamper happens after the digest was taken, so the install must see the mismatch before
// stopping anything. No systemctl call may happen, the installed note must still read installed,
// and the unit must stay unchanged.
TEST_F(LinuxWorld, ATamperedBundleIsRefusedBeforeTheRunningHelperIsStopped) {
  auto [old, old_digest] = stage("old", "installed");
  ASSERT_TRUE(mh::install(old, old_digest));
  const std::string unit_text = read_file(unit_file());
  struct Case {
    const char* what;
    std::function<void(const std::string&)> tamper;
  };
  for (const Case& c : std::vector<Case>{
           {"a changed byte",
            [](const std::string& b) { write_file(b + "/Contents/Resources/note.txt", "v3"); }},
           {"an added file",
            [](const std::string& b) { write_file(b + "/Contents/MacOS/extra", "#!/bin/sh\n"); }},
           {"a swapped executable",
            [](const std::string& b) { write_file(b + "/Contents/MacOS/lumarel-keyhelper", "#!/bin/sh\n"); }},
       }) {
    auto [staged, digest] = stage("stage", "v2");
    c.tamper(staged);
    // Removing the log clears the recorded calls, so calls() sees only this attempt.
    fs::remove(log_);
    auto refused = mh::install(staged, digest);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), "the staged helper doesn't match what the app built; nothing was installed")
        << c.what;
    EXPECT_TRUE(calls("systemctl").empty()) << c.what << ": the running helper is left alone";
    EXPECT_EQ(read_file(paths_.installed_bundle + "/Contents/Resources/note.txt"), "installed") << c.what;
    EXPECT_EQ(read_file(unit_file()), unit_text) << c.what;
    EXPECT_FALSE(fs::exists(paths_.install_work_dir)) << c.what;
  }
}

TEST_F(LinuxWorld, AFailedEnableIsReportedWithSystemctlsText) {
  auto [staged, digest] = stage();
  // The trailing spaces must be trimmed from the reported message, and the unit written before the
  // enable stays in place.
  ScopedEnv error("LUMAREL_SYSTEMCTL_ENABLE_ERROR", "Failed to enable unit: Access denied  ");
  auto failed = mh::install(staged, digest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "systemctl enable failed: Failed to enable unit: Access denied");
  EXPECT_TRUE(fs::exists(unit_file())) << "the unit stays for a later start";
}

TEST_F(LinuxWorld, AFailedUnitWriteStartsTheOldServiceAgain) {
  auto [old, old_digest] = stage("old", "installed");
  ASSERT_TRUE(mh::install(old, old_digest));
  const std::string unit_text = read_file(unit_file());
  // A folder where the new unit file is written makes the write fail.
  fs::create_directory(paths_.unit_dir + "/." + kUnit + ".new");
  write_file(paths_.unit_dir + "/." + kUnit + ".new/keep", "");
  auto [staged, digest] = stage("stage", "v2");
  fs::remove(log_);
  auto failed = mh::install(staged, digest);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write unit: ")) << failed.error();
  EXPECT_EQ(read_file(unit_file()), unit_text) << "the old unit is whole";
  // The old service was already disabled before the write, so the install enables it again; the
  // three calls match those of a successful install.
  EXPECT_EQ(calls("systemctl"),
            (Calls{{"disable", "--now", kUnit}, {"daemon-reload"}, {"enable", "--now", kUnit}}));
}

TEST_F(LinuxWorld, UninstallStopsDisablesAndRemovesBoth) {
  auto [staged, digest] = stage();
  ASSERT_TRUE(mh::install(staged, digest));
  // An empty file at the socket path must be removed as well.
  write_file(paths_.socket, "");
  fs::remove(log_);
  // Uninstall runs through main_from_args, the way the root side is entered, and returns 0.
  EXPECT_EQ(mh::main_from_args({"--keyhelper-uninstall"}), 0);
  EXPECT_EQ(calls("systemctl"), (Calls{{"disable", "--now", kUnit}, {"daemon-reload"}}));
  for (const std::string& gone : {unit_file(), wants_link(), paths_.installed_bundle, paths_.socket}) {
    // symlink_status makes a dangling wants link count as still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(paths_.helper_tools_dir)) << "the shared folder stays";
}

// The application's whole installation through the stand-in pkexec and systemctl: the unit's
// command line starts the installed copy of the probe as the real daemon.
TEST_F(LinuxWorld, InstallFromAppStartsTheDaemonWhichAnswersAndUninstallStopsIt) {
  auto installed = keylock::install_helper();
  ASSERT_TRUE(installed) << installed.error().message();

  auto prompts = calls("pkexec");
  ASSERT_EQ(prompts.size(), 1u);
  // pkexec receives the program, the install flag, the staged bundle and a 64-character digest,
  // and nothing else.
  ASSERT_EQ(prompts[0].size(), 4u);
  EXPECT_EQ(prompts[0][0], paths_.current_exe);
  EXPECT_EQ(prompts[0][1], "--keyhelper-install");
  EXPECT_EQ(prompts[0][2], mh::staging_directory() + "/Lumarel Keyboard Helper.app");
  EXPECT_EQ(prompts[0][3].size(), 64u);
  EXPECT_FALSE(fs::exists(mh::staging_directory()));

  const pid_t pid = daemon_pid();
  ASSERT_GT(pid, 0);
  // The daemon's /proc exe link shows that the service runs the installed copy and not the program
  // under test.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), mh::installed_executable());
  auto reply = nlohmann::json::parse(ask_status(paths_.socket));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["version"], 7);
  EXPECT_NE(read_file(paths_.log_dir + "/app.lumarel.keyhelper.log")
                .find("lumarel keyhelper v7 listening on " + paths_.socket),
            std::string::npos);

  // The daemon exits on purpose after a restart request; the service starts it again.
  EXPECT_EQ(ask(paths_.socket, "{\"cmd\":\"restart\"}\n"), "{\"ok\":true}\n");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits up to 60 s for a new pid, passing over the moment when no pid is recorded between exit
  // and restart.
  while ((daemon_pid() == pid || daemon_pid() == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const pid_t again = daemon_pid();
  ASSERT_NE(again, pid) << "the service restarted the daemon";
  EXPECT_FALSE(process_runs(pid));
  EXPECT_EQ(nlohmann::json::parse(ask_status(paths_.socket))["version"], 7);

  auto removed = keylock::uninstall_helper();
  ASSERT_TRUE(removed) << removed.error().message();
  // The daemon started last must be gone after uninstall, not just the first one.
  EXPECT_FALSE(process_runs(again)) << "disable --now stops the daemon";
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_FALSE(fs::exists(paths_.installed_bundle));
  EXPECT_EQ(calls("pkexec").back(), (std::vector<std::string>{paths_.current_exe, "--keyhelper-uninstall"}));
}

TEST_F(LinuxWorld, PromptAnswersThatAreNoInstallation) {
  struct Case {
    const char* answer;
    std::string error;
  };
  // Dismissing the prompt in either form reads as cancelled. A refusal or a missing agent passes
  // pkexec's own text through. Staging is cleaned up every time, and nothing is installed or
  // started.
  for (const Case& c : std::vector<Case>{
           {"dismiss", "cancelled"},
           {"dismissed-text", "cancelled"},
           {"refuse",
            "Error executing command as another user: Not authorized\n\nThis incident has been reported."},
           {"no-agent", "Error executing command as another user: No authentication agent found."},
       }) {
    ScopedEnv answer("LUMAREL_PKEXEC_ANSWER", c.answer);
    auto installed = keylock::install_helper();
    ASSERT_FALSE(installed) << c.answer;
    EXPECT_EQ(installed.error(), keylock::Error::failed(c.error)) << c.answer;
    EXPECT_FALSE(fs::exists(mh::staging_directory())) << c.answer;
    EXPECT_FALSE(fs::exists(paths_.installed_bundle)) << c.answer;
    EXPECT_TRUE(calls("systemctl").empty()) << c.answer;
  }
}

TEST_F(LinuxWorld, AMissingPkexecSaysThatPolkitIsNeeded) {
  platform::Paths p = paths_;
  p.pkexec = root_ / "no/pkexec";
  use(p);
  // Install and uninstall share the prompt, so both must name polkit and append the error from
  // starting pkexec.
  for (auto run : {&keylock::install_helper, &keylock::uninstall_helper}) {
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "the password prompt needs polkit's pkexec, which is not installed (could not start " +
                  p.pkexec + ": No such file or directory)");
  }
}

TEST_F(LinuxWorld, ARootSideFailureComesBackThroughThePrompt) {
  ScopedEnv error("LUMAREL_SYSTEMCTL_ENABLE_ERROR", "Failed to enable unit: Access denied");
  auto installed = keylock::install_helper();
  ASSERT_FALSE(installed);
  // The root side's error comes back through the prompt's output with the helper's own prefix,
  // unchanged otherwise.
  EXPECT_EQ(installed.error().message(),
            "lumarel keyhelper: systemctl enable failed: Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(mh::staging_directory()));
}

}  // namespace
