// The application on the real GTK shell under its own Xvfb, while the panel's page posts wide
// messages one after another: a megabyte of 100,000 keys, then one of 100,000 small objects. A
// lock started meanwhile ends when its time is up; reading such a message in quadratic time held
// the main loop, and with it the lock's end, for a minute each.

#include "display_support.hpp"
#include "lumarel/testing/webshell/under_display.hpp"

namespace lumarel_lib::display {
namespace {

// Posts the two messages in turn, as a page's own script can, until told to stop; counts the
// answers, and those that found the lock running (each asks for the state).
constexpr const char* kFlood = R"JS(
window.__wide = { stop: false, answered: 0, locked: 0 };
(async () => {
  const many = (n, make) => Array.from({ length: n }, (_, i) => make(i)).join(',');
  const texts = [
    '{"cmd":"get_state","args":{' + many(100000, (i) => '"' + i.toString(36) + '":0') + '}}',
    '{"cmd":"get_state","args":[' + many(100000, () => '{"a":0}') + ']}',
  ];
  for (let i = 0; !window.__wide.stop; ++i) {
    const reply = JSON.parse(await window.webkit.messageHandlers.__lm_bridge.postMessage(texts[i % 2]));
    ++window.__wide.answered;
    if (reply.ok && reply.value.phase === 'locked') ++window.__wide.locked;
  }
})();
)JS";

constexpr int kLockSecs = 10;

TEST(WideMessagesDuringALock, TheLockEndsWhenItsTimeIsUp) {
  Reports reports;
  const int code = run_app(reports, StartOptions{true, false}, [&](const App& a) {
    auto main = a.get_window("main");
    ASSERT_TRUE(main);
    ASSERT_EQ(ask_until(a, reports, "main", "1", [](const Json& v) { return v == 1; }).value_or(nullptr), 1);

    const auto asked = std::chrono::steady_clock::now();
    invoke_from(a, "main", "lock", "start_lock",
                Json{{"durationSecs", kLockSecs},
                     {"armDelayMs", 0},
                     {"deviceIds", Json::array()},
                     {"coverScreen", false}});
    auto started = reports.wait("lock", kPeers);
    ASSERT_TRUE(started && !started->contains("error")) << (started ? started->dump() : "no answer");
    ASSERT_TRUE(main->eval(kFlood));
    // Generous: the main loop reads one wide message after another, slowly in a sanitizer build
    // (a second or two each); a quadratic reading takes minutes.
    const auto limit = std::chrono::seconds(kLockSecs + 60);
    EXPECT_TRUE(lumarel::testing::eventually([&] { return phase(a) == Phase::Idle; }, kPeers + limit));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LE(took, limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    ASSERT_TRUE(main->eval("window.__wide.stop = true;"));
    const Json seen = ask_until(a, reports, "main", "window.__wide", [](const Json& v) {
                        return v.is_object();
                      }).value_or(nullptr);
    ASSERT_TRUE(seen.is_object()) << "the page did not answer";
    EXPECT_GE(seen.value("locked", 0), 1) << "no wide message was read while the lock ran: " << seen.dump();
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace lumarel_lib::display
