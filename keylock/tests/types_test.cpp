#include <gtest/gtest.h>

#include "keylock/lib.hpp"

namespace keylock {
namespace {

constexpr auto G = Access::Granted;
constexpr auto D = Access::Denied;
constexpr auto N = Access::NotNeeded;

struct GrantCase {
  HelperState helper;
  Access accessibility, input_monitoring, input_devices;
  bool expected;
};

TEST(Permissions, AllGrantedDecidesOnTheHelperFirst) {
  const GrantCase cases[] = {
      {HelperState::Ready, D, D, D, true},
      {HelperState::Ready, G, G, N, true},
      {HelperState::NeedsApproval, G, G, G, false},
      {HelperState::NeedsApproval, G, G, N, false},
      {HelperState::Outdated, G, G, N, false},
      {HelperState::Missing, G, G, N, true},
      {HelperState::Missing, N, N, N, true},
      {HelperState::Missing, D, G, N, false},
      {HelperState::Missing, G, D, N, false},
      {HelperState::Missing, G, G, D, false},
      {HelperState::NotNeeded, G, G, G, true},
      {HelperState::NotNeeded, G, N, D, false},
  };
  for (const auto& c : cases) {
    Permissions p{c.accessibility, c.input_monitoring, c.input_devices, c.helper};
    EXPECT_EQ(p.all_granted(), c.expected)
        << to_text(c.helper) << " " << to_text(c.accessibility) << " " << to_text(c.input_monitoring)
        << " " << to_text(c.input_devices);
  }
}

TEST(Permissions, TextsAreThoseThePagesRead) {
  EXPECT_EQ(to_text(Access::Granted), "granted");
  EXPECT_EQ(to_text(Access::Denied), "denied");
  EXPECT_EQ(to_text(Access::NotNeeded), "not-needed");
  const std::pair<HelperState, std::string_view> helper[] = {
      {HelperState::NotNeeded, "not-needed"}, {HelperState::Missing, "missing"},
      {HelperState::NeedsApproval, "needs-approval"}, {HelperState::Outdated, "outdated"},
      {HelperState::Ready, "ready"}};
  for (auto [state, text] : helper) EXPECT_EQ(to_text(state), text);
}

TEST(Error, DisplayTexts) {
  const std::pair<Error, std::string> cases[] = {
      {Error::permission_denied("Accessibility access is not allowed"),
       "permission denied: Accessibility access is not allowed"},
      {Error::no_keyboards(), "no keyboards found to lock"},
      {Error::unsupported("no such thing"), "unsupported: no such thing"},
      {Error::failed("the event tap did not start in time"), "the event tap did not start in time"},
      {Error::failed(""), ""},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  EXPECT_EQ(Error::no_keyboards().message(), "");
  EXPECT_EQ(Error::permission_denied("x").kind(), Error::Kind::PermissionDenied);
}

TEST(Keyboard, KindTextsRoundTripAndThePseudoKeyboard) {
  const std::pair<KeyboardKind, std::string_view> kinds[] = {
      {KeyboardKind::BuiltIn, "built-in"}, {KeyboardKind::Usb, "usb"},
      {KeyboardKind::Bluetooth, "bluetooth"}, {KeyboardKind::Other, "other"}, {KeyboardKind::All, "all"}};
  for (auto [kind, text] : kinds) {
    EXPECT_EQ(to_text(kind), text);
    EXPECT_EQ(keyboard_kind_from_text(text), kind);
  }
  EXPECT_EQ(keyboard_kind_from_text("Built-In"), std::nullopt);
  EXPECT_EQ(Keyboard::all(), (Keyboard{"all", "All keyboards", KeyboardKind::All}));
}

TEST(CallOwner, AnExceptionStopsAtTheCallback) {
  auto throwing = std::make_shared<const EventCallback>([](const Event&) { throw std::runtime_error("boom"); });
  EXPECT_NO_THROW(call_owner(throwing, Event::key("A")));
  auto none = std::make_shared<const CleaningCallback>();
  EXPECT_NO_THROW(call_owner(none));
}

}  // namespace
}  // namespace keylock
