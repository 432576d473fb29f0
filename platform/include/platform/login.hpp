#pragma once
// Who is logged in at this machine's screen: the user of the active session on seat0 as logind
// knows it, or, where logind does not run, the owner of the console device.

#include <sys/types.h>

#include <memory>
#include <optional>

namespace platform::login {

struct SeatAnswer {
  // logind runs on this system.
  bool logind = false;
  // The user of seat0's active session; none when nobody is logged in there.
  std::optional<uid_t> active_user;
};

class Seats {
 public:
  virtual ~Seats() = default;
  virtual SeatAnswer seat0() = 0;
};

// The Linux form: sd-login of libsystemd.
std::shared_ptr<Seats> logind_seats();

// The process-wide seats: the native ones (logind, platform/src/backends.cpp) unless a test installed
// another. install returns the previous.
std::shared_ptr<Seats> current();
std::shared_ptr<Seats> install(std::shared_ptr<Seats> seats);

class ScopedSeats {
 public:
  explicit ScopedSeats(std::shared_ptr<Seats> seats) : previous_(install(std::move(seats))) {}
  ~ScopedSeats() { install(std::move(previous_)); }
  ScopedSeats(const ScopedSeats&) = delete;
  ScopedSeats& operator=(const ScopedSeats&) = delete;

 private:
  std::shared_ptr<Seats> previous_;
};

// The logged-in user: seat0's active user when logind runs, else the owner of
// platform::paths()->console; none when neither answers.
std::optional<uid_t> logged_in_user();

}  // namespace platform::login
