// The system service on Linux: a systemd unit in the system's unit folder, loaded with
// daemon-reload and enabled and started with systemctl.

#include <algorithm>
#include <iterator>
#include <string>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/service.hpp"
#include "platform/text.hpp"

namespace platform::service {

namespace {

std::string unit_name(const Job& job) { return job.label + ".service"; }

std::string failure(std::string_view what, const Expected<ProcessResult, std::string>& run) {
  if (!run) return "systemctl: " + run.error();
  std::string err(text::trim(text::utf8_lossy(run->err)));
  if (err.empty() && run->exit_code) err = "exit status " + std::to_string(*run->exit_code);
  return "systemctl " + std::string(what) + " failed: " + err;
}

class Systemd final : public FileDefinedManager {
 public:
  Systemd() : FileDefinedManager("unit") {}

  std::string definition_path(const Job& job) const override {
    return paths()->unit_dir + "/" + unit_name(job);
  }

  std::string definition(const Job& job) const override {
    std::string exec;
    for (const std::string& argument : job.command) {
      exec += exec.empty() ? systemd_quote(argument, true) : " " + systemd_quote(argument);
    }
    // The daemon exits on purpose to be started again (a restart request, a refused lock), so it
    // is restarted whatever its status, at most once a second, with no limit on how often.
    return "[Unit]\n"
           "Description=Lumarel keyboard helper\n"
           "StartLimitIntervalSec=0\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           exec +
           "\n"
           "Restart=always\n"
           "RestartSec=1\n"
           "StandardOutput=journal\n"
           "StandardError=append:" +
           systemd_escape_specifiers(job.error_log) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
  }

  TextResult start(const Job& job) override {
    const std::string systemctl = paths()->systemctl;
    auto reload = run_process(systemctl, {"daemon-reload"});
    if (!reload || !reload->succeeded()) return unexpected(failure("daemon-reload", reload));
    auto enable = run_process(systemctl, {"enable", "--now", unit_name(job)});
    if (!enable || !enable->succeeded()) return unexpected(failure("enable", enable));
    return {};
  }

  void stop(const Job& job) override {
    (void)run_process(paths()->systemctl, {"disable", "--now", unit_name(job)});
  }

  void forget(const Job&) override { (void)run_process(paths()->systemctl, {"daemon-reload"}); }
};

}  // namespace

std::string systemd_escape_specifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string systemd_quote(std::string_view word, bool executable) {
  // Specifiers and environment variables are expanded even inside quotation marks.
  struct Escape {
    char c;
    std::string_view as;
  };
  static constexpr Escape kEscapes[] = {
      {'\\', "\\\\"}, {'"', "\\\""}, {'\n', "\\n"}, {'\t', "\\t"}, {'%', "%%"}};
  std::string out = "\"";
  for (char c : word) {
    const Escape* escape =
        std::find_if(std::begin(kEscapes), std::end(kEscapes), [c](const Escape& e) { return e.c == c; });
    if (escape != std::end(kEscapes)) {
      out += escape->as;
    } else if (c == '$' && !executable) {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::shared_ptr<Manager> systemd_manager() { return std::make_shared<Systemd>(); }

}  // namespace platform::service
