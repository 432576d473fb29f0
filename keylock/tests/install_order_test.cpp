// The order of installation against the simulated service manager and password prompt: a new
// helper is checked before the running one is stopped, and the old one is started again when the
// new one cannot take its place; the prompt's answers reach the application unchanged.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "helper_test_support.hpp"
#include "keylock/helper/bundle.hpp"
#include "keylock/helper/install.hpp"
#include "keylock/helper/install_app.hpp"
#include "keylock/helper/roles.hpp"
#include "platform/sim/admin.hpp"
#include "platform/sim/service.hpp"

namespace {

namespace fs = std::filesystem;
namespace mh = keylock::mac_helper;
using namespace helper_test;
using Ops = std::vector<std::string>;

// Operation strings in the form the ServiceWorld records them; every expected sequence below is
// compared against these exactly, and even a first installation records a stop before its define
// and start.
const std::string kStop = "stop app.lumarel.keyhelper";
const std::string kDefine = "define app.lumarel.keyhelper";
const std::string kStart = "start app.lumarel.keyhelper";
const std::string kForget = "forget app.lumarel.keyhelper";

// A temporary root with the service manager and the administrator prompt swapped for recording
// objects, each installed for the life of the fixture.
class SimWorld : public helper_test::RootedTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    // Points the code under test at paths laid out under the temporary root.
    use_probe(helper_test::linux_paths_under(root_.path()));
  }

  // The digest is taken only after the note is written, so it covers the note; changing any file
  // afterwards makes it stale.
  std::pair<std::string, std::string> stage(const std::string& name, const std::string& note) {
    const std::string bundle = root_ / (name + "/Lumarel Keyboard Helper.app");
    EXPECT_TRUE(mh::write_bundle(bundle));
    write_file(bundle + "/Contents/Resources/note.txt", note);
    auto digest = mh::bundle_digest(bundle);
    EXPECT_TRUE(digest);
    // On failure the EXPECTs have already recorded it, and an empty digest is returned so the test
    // can still run to its end.
    return {bundle, digest ? *digest : std::string()};
  }

  // Reads "installed" while the helper from RootOrder's setup is still in place.
  std::string installed_note() { return read_file(paths_.installed_bundle + "/Contents/Resources/note.txt"); }

  std::shared_ptr<platform::sim::ServiceWorld> service_ = std::make_shared<platform::sim::ServiceWorld>();
  // Members are built in declaration order, so service_ exists before the scope that installs it;
  // reordering these would hand the scope an empty pointer.
  platform::service::ScopedManager scoped_service_{service_};
  std::shared_ptr<platform::sim::AdminPrompt> prompt_ = std::make_shared<platform::sim::AdminPrompt>();
  platform::admin::ScopedPrompt scoped_prompt_{prompt_};
};

// Each test starts with one helper installed and running, its three operations already recorded.
class RootOrder : public SimWorld {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root side needs root";
    SimWorld::SetUp();
    // The note "installed" is what later tests check to see that the old bundle survived.
    auto [old, digest] = stage("old", "installed");
    ASSERT_TRUE(mh::install(old, digest));
    ASSERT_EQ(service_->operations(), (Ops{kStop, kDefine, kStart}));
    ASSERT_TRUE(service_->running("app.lumarel.keyhelper"));
  }
};

TEST_F(RootOrder, ABadUpdateNeverStopsTheRunningHelper) {
  auto [staged, digest] = stage("stage", "v2");
  // Rewriting the note after the digest makes the digest stale; the unchanged operation list then
  // shows the check runs before any stop.
  write_file(staged + "/Contents/Resources/note.txt", "changed after the digest");
  auto refused = mh::install(staged, digest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(service_->operations(), (Ops{kStop, kDefine, kStart})) << "nothing after the first installation";
  EXPECT_TRUE(service_->running("app.lumarel.keyhelper"));
  EXPECT_EQ(installed_note(), "installed");
}

TEST_F(RootOrder, AHelperThatCannotTakeTheOldOnesPlaceLeavesTheOldOneRunning) {
  // With the work directory on another file system the final move fails with EXDEV, whose message
  // is checked below.
  const auto elsewhere = work_dir_elsewhere();
  if (!elsewhere) GTEST_SKIP() << "needs /dev/shm on another file system";
  auto [staged, digest] = stage("stage", "v2");
  auto failed = mh::install(staged, digest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Invalid cross-device link");
  EXPECT_EQ(installed_note(), "installed");
  // The second stop is followed straight by a start, with no define: the old service is started
  // again without being redefined.
  EXPECT_EQ(service_->operations(), (Ops{kStop, kDefine, kStart, kStop, kStart}));
  EXPECT_TRUE(service_->running("app.lumarel.keyhelper"));
}

TEST_F(RootOrder, AFailedDefinitionStartsTheServiceAgain) {
  // Makes the next define fail with this text, which install must return unchanged.
  service_->fail_define("write unit: No space left on device");
  auto [staged, digest] = stage("stage", "v2");
  auto failed = mh::install(staged, digest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write unit: No space left on device");
  // The failed define still appears, followed by a start that brings the old service back.
  EXPECT_EQ(service_->operations(), (Ops{kStop, kDefine, kStart, kStop, kDefine, kStart}));
  EXPECT_TRUE(service_->running("app.lumarel.keyhelper"));
}

TEST_F(RootOrder, UninstallStopsAndForgetsTheService) {
  // The uninstall flag goes through the same entry point as the command line and reports success
  // with 0.
  EXPECT_EQ(mh::main_from_args({"--keyhelper-uninstall"}), 0);
  // Uninstall ends with forget instead of start, so the service is no longer defined or running.
  EXPECT_EQ(service_->operations(), (Ops{kStop, kDefine, kStart, kStop, kForget}));
  EXPECT_FALSE(service_->running("app.lumarel.keyhelper"));
  EXPECT_FALSE(fs::exists(paths_.installed_bundle));
}

TEST_F(SimWorld, TheFirstInstallationReportsAFailedStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root side needs root";
  // On a first installation a failed start is reported as is; there is no older service to fall
  // back on.
  service_->fail_start("systemctl enable failed: Unit is masked.");
  auto [staged, digest] = stage("stage", "v1");
  auto failed = mh::install(staged, digest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "systemctl enable failed: Unit is masked.");
  EXPECT_EQ(service_->operations(), (Ops{kStop, kDefine, kStart})) << "no old service to start again";
}

TEST_F(SimWorld, ThePromptsAnswersReachTheApplication) {
  struct Case {
    platform::sim::AdminPrompt::Answer answer;
    std::string failure;
    std::string expected;
  };
  // Cancel maps to "cancelled", a plain failure passes through, and a byte that is not valid UTF-8
  // arrives as the replacement character in UTF-8.
  for (const Case& c : std::vector<Case>{
           {platform::sim::AdminPrompt::Answer::Cancel, "", "cancelled"},
           {platform::sim::AdminPrompt::Answer::Fail, "lumarel keyhelper: could not write",
            "lumarel keyhelper: could not write"},
           {platform::sim::AdminPrompt::Answer::Fail, "bad \xff byte", "bad \xEF\xBF\xBD byte"},
       }) {
    prompt_->answer(c.answer, c.failure);
    auto installed = keylock::install_helper();
    ASSERT_FALSE(installed) << c.expected;
    EXPECT_EQ(installed.error(), keylock::Error::failed(c.expected));
    // The staging directory is removed after every failed attempt, whatever the answer.
    EXPECT_FALSE(fs::exists(mh::staging_directory())) << c.expected;
  }
  auto requests = prompt_->requests();
  // One request per case, so no case asked twice or skipped the prompt.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].program, paths_.current_exe);
  EXPECT_EQ(requests[0].prompt, mh::INSTALL_PROMPT);
  ASSERT_EQ(requests[0].arguments.size(), 3u);
  EXPECT_EQ(requests[0].arguments[0], "--keyhelper-install");
  // The second argument is the bundle inside the staging directory; the third is not checked here.
  EXPECT_EQ(requests[0].arguments[1], mh::staging_directory() + "/Lumarel Keyboard Helper.app");

  prompt_->answer(platform::sim::AdminPrompt::Answer::Cancel);
  EXPECT_EQ(keylock::uninstall_helper().error(), keylock::Error::failed("cancelled"));
  // Uninstall asks with the removal prompt and passes only its flag.
  EXPECT_EQ(prompt_->requests().back(),
            (platform::sim::AdminPrompt::Request{
                paths_.current_exe, {"--keyhelper-uninstall"}, std::string(mh::REMOVE_PROMPT)}));
}

}  // namespace
