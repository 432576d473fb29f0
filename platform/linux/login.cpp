// seat0's active user from logind, through sd-login. logind keeps seat0's state in
// /run/systemd/seats/seat0 while it runs; the folder alone can be left over from an image.

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/login.hpp"

namespace platform::login {

namespace {

class Logind final : public Seats {
 public:
  SeatAnswer seat0() override {
    SeatAnswer answer;
    if (::access("/run/systemd/seats/seat0", F_OK) != 0) return answer;
    answer.logind = true;
    char* session = nullptr;
    uid_t uid = 0;
    // No active session (nobody logged in at the screen) is an error here: nobody is admitted.
    if (sd_seat_get_active("seat0", &session, &uid) >= 0) answer.active_user = uid;
    std::free(session);
    return answer;
  }
};

}  // namespace

std::shared_ptr<Seats> logind_seats() { return std::make_shared<Logind>(); }

}  // namespace platform::login
