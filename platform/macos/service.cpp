// The system service on macOS: a launchd job file in /Library/LaunchDaemons, bootstrapped into
// and booted out of the system domain with launchctl.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/service.hpp"
#include "platform/text.hpp"

namespace platform::service {

namespace {

// launchctl is part of the system: a launchctl that cannot be started ends the process.
ProcessResult launchctl(const std::vector<std::string>& arguments) {
  auto run = run_process(paths()->launchctl, arguments);
  // Only a failure to start launchctl aborts; a launchctl that runs and exits with an error still
  // comes back as a ProcessResult for the caller to judge.
  if (!run) {
    std::fprintf(stderr, "launchctl is part of macOS\n");
    std::abort();
  }
  return std::move(run).value();
}

// The job file always goes to the one path paths()->job_plist, whatever the Job's label: start
// loads that file, and stop removes the job by its label.
class Launchd final : public FileDefinedManager {
 public:
  Launchd() : FileDefinedManager("plist") {}

  std::string definition_path(const Job&) const override { return paths()->job_plist; }

  std::string definition(const Job& job) const override {
    std::string arguments;
    // Each argument becomes its own <string> element of ProgramArguments, so launchd hands it over
    // as one word and no shell splits it.
    for (const std::string& argument : job.command) arguments += "<string>" + argument + "</string>";
    // KeepAlive with a ThrottleInterval of 1 restarts the daemon whenever it exits, at most once a
    // second; RunAtLoad starts it as soon as it is bootstrapped.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>Label</key><string>" +
           job.label +
           "</string>\n"
           "  <key>ProgramArguments</key>\n"
           "  <array>" +
           arguments +
           "</array>\n"
           "  <key>RunAtLoad</key><true/>\n"
           "  <key>KeepAlive</key><true/>\n"
           "  <key>ProcessType</key><string>Interactive</string>\n"
           "  <key>ThrottleInterval</key><integer>1</integer>\n"
           "  <key>StandardErrorPath</key><string>" +
           job.error_log +
           "</string>\n"
           "</dict>\n"
           "</plist>\n";
  }

  TextResult start(const Job& job) override {
    auto boot = launchctl({"bootstrap", "system", definition_path(job)});
    // Any failure comes back with launchctl's standard error, trimmed, as its text.
    if (boot.succeeded()) return {};
    return unexpected("launchctl bootstrap failed: " + std::string(text::trim(text::utf8_lossy(boot.err))));
  }

  // bootout's status is not checked, so stopping a job that is not loaded returns quietly.
  void stop(const Job& job) override { launchctl({"bootout", "system/" + job.label}); }

  // Empty: the systemd manager runs daemon-reload here, but nothing further is run after bootout.
  void forget(const Job&) override {}
};

}  // namespace

std::shared_ptr<Manager> launchd_manager() { return std::make_shared<Launchd>(); }

}  // namespace platform::service
