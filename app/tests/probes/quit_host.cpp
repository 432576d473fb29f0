// The application for the process tests of its end: the real program (GTK shell, start-up,
// commands, exit), with its updater pointed at a test feed and the password prompt at a test
// program, both named in the environment:
//   LUMAREL_TEST_FEED    the update manifest's address
//   LUMAREL_TEST_CA      the feed's certificate
//   LUMAREL_TEST_PUBKEY  base64 of the minisign public-key file downloads are signed with
//   LUMAREL_TEST_TARGET  the file an update replaces
//   LUMAREL_TEST_PKEXEC  the program in pkexec's place
// Every line of standard input runs as a script in the panel's page, but for "#skip <seconds>",
// which moves the program's clock on by that much (so that a lock's time runs out at once). The
// command "probe_report" prints its arguments as one line "PROBE <json>" on standard output;
// "PROBE ready" is printed once the application is set up, at every start, and as its exit event
// begins the phase of the lock session then, "PROBE {"exitPhase":...}", and "PROBE exiting".

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "../host_context.hpp"
#include "commands.hpp"
#include "context/shell_context.hpp"
#include "keylock/lib.hpp"
#include "platform/clock.hpp"
#include "platform/paths.hpp"
#include "startup.hpp"
#include "state.hpp"
#include "updates.hpp"
#include "webshell/gtk.hpp"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) {
    std::fprintf(stderr, "quit host: %s must be set\n", name);
    std::exit(2);
  }
  return value;
}

// The steady clock moved on by what the driver skipped. Waits look at the clock in short slices,
// so a skip ends those it passes within one.
class SkippingClock final : public platform::Clock {
 public:
  platform::Instant now() const override { return std::chrono::steady_clock::now() + skipped(); }
  std::int64_t unix_ms() const override {
    return platform::Clock::unix_ms() +
           std::chrono::duration_cast<std::chrono::milliseconds>(skipped()).count();
  }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, platform::Instant deadline,
                  const std::function<bool()>& pred) const override {
    while (!pred()) {
      const auto left = deadline - now();
      if (left <= platform::Nanos::zero()) return false;
      cv.wait_for(lk, std::min<platform::Nanos>(left, kSlice));
    }
    return true;
  }
  int poll_until(pollfd* fds, std::size_t count, std::optional<platform::Instant> deadline) const override {
    for (;;) {
      const auto left = deadline ? *deadline - now() : kSlice;
      const auto slice = std::chrono::ceil<std::chrono::milliseconds>(
          std::clamp<platform::Nanos>(left, platform::Nanos::zero(), kSlice));
      const int n = ::poll(fds, count, static_cast<int>(slice.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n != 0 || (deadline && now() >= *deadline)) return n;
    }
  }
  void skip(std::chrono::seconds d) { skipped_ns_ += std::chrono::nanoseconds(d).count(); }

 private:
  static constexpr platform::Nanos kSlice = std::chrono::milliseconds(50);
  platform::Nanos skipped() const { return platform::Nanos(skipped_ns_.load()); }
  std::atomic<std::int64_t> skipped_ns_{0};
};

// Each line of standard input runs in the panel's page, or moves the clock on.
void read_scripts(webshell::App app, std::shared_ptr<SkippingClock> clock) {
  constexpr std::string_view kSkip = "#skip ";
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind(kSkip, 0) == 0) {
      clock->skip(std::chrono::seconds(std::stoll(line.substr(kSkip.size()))));
      continue;
    }
    if (auto panel = app.get_window("main")) (void)panel->eval(line);
  }
}

std::string_view phase_now(const webshell::App& app) {
  const auto state = app.state<lumarel_lib::AppState>();
  return lumarel_lib::to_text(state->lock()->phase);
}

}  // namespace

int main() {
  if (auto code = keylock::helper_main()) return *code;
  const auto clock = std::make_shared<SkippingClock>();
  platform::set_clock(clock);
  platform::Paths paths = *platform::paths();
  paths.pkexec = env("LUMAREL_TEST_PKEXEC");
  platform::set_paths(paths);

  auto context = lumarel_test_host::make_context();
  auto config = lumarel_lib::updates::updater_config({env("LUMAREL_TEST_FEED")}, env("LUMAREL_TEST_PUBKEY"),
                                                     context->version());
  config->ca_file = env("LUMAREL_TEST_CA");
  config->target = env("LUMAREL_TEST_TARGET");
  auto builder =
      lumarel_lib::configure(webshell::gtk::make_backend(), lumarel_lib::StartOptions{false, true});
  builder.manage(config);
  builder.invoke_handler([](const webshell::App& app, webshell::Invoke& call) {
    if (call.command != "probe_report") return lumarel_lib::handle_command(app, call);
    std::cout << "PROBE " << call.args.dump() << std::endl;
    call.resolver.resolve(nullptr);
    return true;
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "quit host: %s\n", app.error().c_str());
    return 1;
  }
  std::thread(read_scripts, *app, clock).detach();
  return app->run([](const webshell::App& a, const webshell::RunEvent& e) {
    if (e.kind == webshell::RunEvent::Kind::Ready) std::cout << "PROBE ready" << std::endl;
    if (e.kind == webshell::RunEvent::Kind::Exit) {
      std::cout << "PROBE " << webshell::Json{{"exitPhase", std::string(phase_now(a))}}.dump() << std::endl;
      std::cout << "PROBE exiting" << std::endl;
    }
    lumarel_lib::on_run_event(a, e);
  });
}
