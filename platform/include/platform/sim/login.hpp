#pragma once
// Seats for tests: logind's answer is whatever the test set.

#include <mutex>

#include "platform/login.hpp"

namespace platform::sim {

class Seats final : public login::Seats {
 public:
  explicit Seats(login::SeatAnswer answer = {}) : answer_(answer) {}
  void set(login::SeatAnswer answer) {
    std::lock_guard g(mutex_);
    answer_ = answer;
  }
  login::SeatAnswer seat0() override {
    std::lock_guard g(mutex_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  login::SeatAnswer answer_;
};

}  // namespace platform::sim
