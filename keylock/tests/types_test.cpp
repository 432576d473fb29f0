/*
 * Checks the library's plain types and one helper function. Permissions decides whether everything
 * needed is granted from a helper state and three access values, and the enums turn into fixed
 * texts and, for keyboard kinds, back. Errors display with or without a prefix depending on their
 * kind, and call_owner runs a shared callback while keeping any exception inside, reporting it as
 * one line on standard error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "keylock/lib.hpp"

namespace keylock {
namespace {

// One-letter names keep each case of the permission table on a short line.
constexpr auto G = Access::Granted;
constexpr auto D = Access::Denied;
constexpr auto N = Access::NotNeeded;

struct GrantCase {
  HelperState helper;
  Access accessibility, input_monitoring, input_devices;
  bool expected;
};

TEST(Permissions, AllGrantedDecidesOnTheHelperFirst) {
  // A Ready helper decides true even when all three accesses are Denied, and NeedsApproval or
  // Outdated decide false even when all are granted; Missing and NotNeeded fall through to the
  // three accesses, where any Denied fails and NotNeeded counts as granted.
  const GrantCase cases[] = {
      {HelperState::Ready, D, D, D, true},          {HelperState::Ready, G, G, N, true},
      {HelperState::NeedsApproval, G, G, G, false}, {HelperState::NeedsApproval, G, G, N, false},
      {HelperState::Outdated, G, G, N, false},      {HelperState::Missing, G, G, N, true},
      {HelperState::Missing, N, N, N, true},        {HelperState::Missing, D, G, N, false},
      {HelperState::Missing, G, D, N, false},       {HelperState::Missing, G, G, D, false},
      {HelperState::NotNeeded, G, G, G, true},      {HelperState::NotNeeded, G, N, D, false},
  };
  for (const auto& c : cases) {
    // Permissions takes the helper state last, though the case table lists it first.
    Permissions p{c.accessibility, c.input_monitoring, c.input_devices, c.helper};
    EXPECT_EQ(p.all_granted(), c.expected) << to_text(c.helper) << " " << to_text(c.accessibility) << " "
                                           << to_text(c.input_monitoring) << " " << to_text(c.input_devices);
  }
}

TEST(Permissions, TextsAreThoseThePagesRead) {
  EXPECT_EQ(to_text(Access::Granted), "granted");
  EXPECT_EQ(to_text(Access::Denied), "denied");
  EXPECT_EQ(to_text(Access::NotNeeded), "not-needed");
  const std::pair<HelperState, std::string_view> helper[] = {{HelperState::NotNeeded, "not-needed"},
                                                             {HelperState::Missing, "missing"},
                                                             {HelperState::NeedsApproval, "needs-approval"},
                                                             {HelperState::Outdated, "outdated"},
                                                             {HelperState::Ready, "ready"}};
  for (auto [state, text] : helper) EXPECT_EQ(to_text(state), text);
}

TEST(Error, DisplayTexts) {
  // Permission-denied and unsupported errors get their kind as a prefix, no_keyboards has a fixed
  // text, and a failed error shows its bare message, even an empty one.
  const std::pair<Error, std::string> cases[] = {
      {Error::permission_denied("Accessibility access is not allowed"),
       "permission denied: Accessibility access is not allowed"},
      {Error::no_keyboards(), "no keyboards found to lock"},
      {Error::unsupported("no such thing"), "unsupported: no such thing"},
      {Error::failed("the event tap did not start in time"), "the event tap did not start in time"},
      {Error::failed(""), ""},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // The text of no_keyboards comes from display alone; the error carries no message of its own.
  EXPECT_EQ(Error::no_keyboards().message(), "");
  EXPECT_EQ(Error::permission_denied("x").kind(), Error::Kind::PermissionDenied);
}

TEST(Keyboard, KindTextsRoundTripAndThePseudoKeyboard) {
  const std::pair<KeyboardKind, std::string_view> kinds[] = {{KeyboardKind::BuiltIn, "built-in"},
                                                             {KeyboardKind::Usb, "usb"},
                                                             {KeyboardKind::Bluetooth, "bluetooth"},
                                                             {KeyboardKind::Other, "other"},
                                                             {KeyboardKind::All, "all"}};
  for (auto [kind, text] : kinds) {
    EXPECT_EQ(to_text(kind), text);
    // Every kind must come back from its own text.
    EXPECT_EQ(keyboard_kind_from_text(text), kind);
  }
  // Parsing is case-sensitive: only the exact lowercase text names a kind.
  EXPECT_EQ(keyboard_kind_from_text("Built-In"), std::nullopt);
  EXPECT_EQ(Keyboard::all(), (Keyboard{"all", "All keyboards", KeyboardKind::All}));
}

// call_owner cannot let an exception out (it is noexcept: one would end the program), so what
// shows that it stopped one is the line it writes, and that the callback ran at all.
TEST(CallOwner, AnExceptionStopsAtTheCallbackWithALine) {
  // calls is how many times each callback must run: one per call, or none when there is no
  // callback.
  struct Case {
    const char* name;
    std::function<void()> body;  // null: no callback
    std::string line;
    int calls;
  };
  const Case cases[] = {
      {"returns", [] {}, "", 1},
      {"throws a standard exception", [] { throw std::runtime_error("boom"); },
       "keylock: a callback failed: boom\n", 1},
      {"throws something else", [] { throw 42; }, "keylock: a callback failed\n", 1},
      {"is empty", nullptr, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int events = 0, cleanings = 0;
    std::string label;
    // Pointers to empty callbacks stand for no callback in the empty case; they are replaced only
    // when the case has a body.
    auto on_event = std::make_shared<const EventCallback>();
    auto on_cleaning = std::make_shared<const CleaningCallback>();
    if (c.body) {
      // The label is stored before the body runs, so even a throwing callback leaves "A" behind.
      on_event = std::make_shared<const EventCallback>([&](const Event& e) {
        ++events;
        label = e.label;
        c.body();
      });
      on_cleaning = std::make_shared<const CleaningCallback>([&] {
        ++cleanings;
        c.body();
      });
    }
    ::testing::internal::CaptureStderr();
    call_owner(on_event, Event::key("A"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    ::testing::internal::CaptureStderr();
    call_owner(on_cleaning);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(events, c.calls);
    EXPECT_EQ(cleanings, c.calls);
    EXPECT_EQ(label, c.calls ? "A" : "");
  }
  // A null callback pointer is no callback either.
  ::testing::internal::CaptureStderr();
  // Default-constructed shared pointers hold no callback at all, and calling with them must write
  // nothing.
  call_owner(SharedEventCallback(), Event::key("A"));
  call_owner(SharedCleaningCallback());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace keylock
