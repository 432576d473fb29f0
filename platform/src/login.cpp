#include "platform/login.hpp"

#include <sys/stat.h>

#include <mutex>

#include "platform/paths.hpp"

namespace platform::login {

namespace {

std::mutex g_mutex;
std::shared_ptr<Seats>& slot() {
  static auto* value = new std::shared_ptr<Seats>(logind_seats());
  return *value;
}

}  // namespace

std::shared_ptr<Seats> current() {
  std::lock_guard g(g_mutex);
  return slot();
}

std::shared_ptr<Seats> install(std::shared_ptr<Seats> seats) {
  std::lock_guard g(g_mutex);
  std::swap(slot(), seats);
  return seats;
}

std::optional<uid_t> logged_in_user() {
  SeatAnswer seat = current()->seat0();
  if (seat.logind) return seat.active_user;
  struct stat console {};
  if (::stat(paths()->console.c_str(), &console) != 0) return std::nullopt;
  return console.st_uid;
}

}  // namespace platform::login
