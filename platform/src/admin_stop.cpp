// The stop a password prompt runs under: shared by every form of the prompt.

#include <utility>

#include "platform/admin.hpp"

namespace platform::admin {

namespace {
thread_local std::stop_token t_stop;
}  // namespace

StopScope::StopScope(std::stop_token stop) : previous_(std::exchange(t_stop, std::move(stop))) {}

StopScope::~StopScope() { t_stop = std::move(previous_); }

std::stop_token stop_token() { return t_stop; }

}  // namespace platform::admin
