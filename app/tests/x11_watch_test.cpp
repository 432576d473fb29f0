// The system watcher against a real X server (Xvfb): in the background it never takes the keyboard
// from the focused client to look for a grab; with the panel on screen it does, and reports one.

#include <atomic>

#include "app_fixture.hpp"
#include "system.hpp"
// Last: Xlib's macros reach only this file.
#include "lumarel/testing/x11.hpp"

namespace lumarel_lib {
namespace {

using namespace testing;
using platform::SecureProbe;

// The native event system, counting the secure-entry probes by depth. Retired, it answers
// without the server: the watcher outlives the test, and a connection opened to a server going
// away ends the process.
class CountingProbes final : public lumarel::testing::x11::NativeEvents {
 public:
  bool secure_event_input_enabled(SecureProbe probe) override {
    return served([&] {
      ++(probe == SecureProbe::Quiet ? quiet : thorough);
      return NativeEvents::secure_event_input_enabled(probe);
    });
  }
  bool process_trusted() override {
    return served([&] { return NativeEvents::process_trusted(); });
  }
  bool preflight_listen_event_access() override {
    return served([&] { return NativeEvents::preflight_listen_event_access(); });
  }
  std::optional<std::string> secure_input_holder() override {
    std::optional<std::string> holder;
    served([&] {
      holder = NativeEvents::secure_input_holder();
      return false;
    });
    return holder;
  }
  std::atomic<int> quiet{0};
  std::atomic<int> thorough{0};
  std::atomic<bool> retired{false};
  std::atomic<int> in_flight{0};

 private:
  template <typename F>
  bool served(F ask) {
    ++in_flight;
    const bool answer = !retired && ask();
    --in_flight;
    return answer;
  }
};

class X11Watch : public AppTest {
 protected:
  lumarel::testing::x11::XServer server;
  std::shared_ptr<CountingProbes> probes = std::make_shared<CountingProbes>();
  platform::ScopedEventSystem native{probes};

  // No tour: only the hidden panel, as at a later start.
  void before_start() override { write_welcomed(); }
  void TearDown() override {
    // The watcher outlives the test: no probe of the real server may be under way when it goes.
    probes->retired = true;
    while (probes->in_flight > 0) std::this_thread::sleep_for(1ms);
    platform::set_secure_input_shown(false);
    AppTest::TearDown();
  }

  int probed() const { return probes->quiet + probes->thorough; }
  // Moves manual time on until the watcher has made n more reads (each probes once, the helper
  // being missing) and started the one after, so that the n reads have published.
  void reads(int n) {
    const int target = probed() + n + 1;
    while (probed() < target) {
      fake->advance(250ms);
      fake->run_until([&] { return probed() >= target; }, 5ms);
    }
  }
  std::vector<Json> holders() const {
    std::vector<Json> out;
    for (const auto& sys : emitted("system-changed")) out.push_back(sys["permissions"]["secureInputHolder"]);
    return out;
  }
};

TEST_F(X11Watch, IdleInTheBackgroundItNeverMovesTheFocusOfTheFocusedClient) {
  lumarel::testing::x11::FocusClient focus;
  spawn_system_watcher(*app);
  // What ten seconds of idling give: a read about every 2 s.
  reads(5);
  EXPECT_EQ(probes->thorough.load(), 0);
  EXPECT_EQ(focus.focus_changes(), 0);
  EXPECT_EQ(holders(), std::vector<Json>{nullptr});
}

TEST_F(X11Watch, WithThePanelShownAScreenLockersGrabIsReported) {
  lumarel::testing::x11::Grabber locker;
  ASSERT_TRUE(locker.grabbed());
  spawn_system_watcher(*app);
  reads(1);
  // Hidden, the grab goes unnoticed rather than disturbing anyone.
  EXPECT_EQ(holders(), std::vector<Json>{nullptr});

  ASSERT_TRUE(app->get_window("main")->show());
  reads(2);  // the one under way may have begun before the panel showed
  EXPECT_EQ(holders(), (std::vector<Json>{nullptr, "another app"}));
  EXPECT_FALSE(emitted("system-changed").back()["permissions"]["allGranted"].get<bool>());
  EXPECT_GE(probes->thorough.load(), 1);

  locker.release();
  reads(2);
  EXPECT_EQ(holders(), (std::vector<Json>{nullptr, "another app", nullptr}));
}

}  // namespace
}  // namespace lumarel_lib
