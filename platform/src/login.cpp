/*
 * Keeps the process-wide seat source in a slot and answers who is logged in.
 */
#include "platform/login.hpp"

#include <sys/stat.h>

#include "platform/backends.hpp"
#include "platform/paths.hpp"
#include "platform/slot.hpp"

namespace platform::login {

namespace {

Slot<Seats>& slot() {
  static auto& value = leaked_slot<Seats>([] { return backends::seats(); });
  return value;
}

}  // namespace

std::shared_ptr<Seats> current() { return slot().get(); }

std::shared_ptr<Seats> install(std::shared_ptr<Seats> seats) { return slot().exchange(std::move(seats)); }

std::optional<uid_t> logged_in_user() {
  SeatAnswer seat = current()->seat0();
  // A logind answer is returned as is, even with no active user; only without logind does the
  // console's owner count.
  if (seat.logind) return seat.active_user;
  struct stat console {};
  // stat follows links, so the owner is that of whatever the console path resolves to.
  if (::stat(paths()->console.c_str(), &console) != 0) return std::nullopt;
  return console.st_uid;
}

}  // namespace platform::login
