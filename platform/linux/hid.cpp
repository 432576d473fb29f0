#include "platform/hid.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace platform::hid {

std::optional<std::int64_t> Number::exact_int64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  double d = std::get<double>(v_);
  // 2^63 itself is not representable; -2^63 is.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(d) || d != std::trunc(d) || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

namespace {

// Until keyboards are read through evdev there is no HID manager on Linux: nothing is listed,
// seized or watched. Access is answered from what the process can really do: it counts as
// granted when it can open an input event device for reading, denied when such devices exist
// but none opens, and unknown when there are none to try.
class LinuxHid final : public Hid {
 public:
  std::shared_ptr<Manager> create_manager() override { return nullptr; }

  Access check_access() override {
    DIR* dir = ::opendir("/dev/input");
    if (!dir) return Access::Unknown;
    bool any = false;
    bool readable = false;
    while (auto* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("event", 0) != 0) continue;
      any = true;
      int fd = ::open(("/dev/input/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        readable = true;
        break;
      }
    }
    ::closedir(dir);
    if (readable) return Access::Granted;
    return any ? Access::Denied : Access::Unknown;
  }

  // Linux has no prompt to show: the answer is what the check finds.
  bool request_access() override { return check_access() == Access::Granted; }
};

std::mutex g_mutex;
std::shared_ptr<Hid>& slot() {
  // Never destroyed: workers may still reach the layer while the process exits.
  static auto* s = new std::shared_ptr<Hid>(make_linux_hid());
  return *s;
}

}  // namespace

std::shared_ptr<Hid> make_linux_hid() { return std::make_shared<LinuxHid>(); }

std::shared_ptr<Hid> current() {
  std::lock_guard g(g_mutex);
  return slot();
}

std::shared_ptr<Hid> install(std::shared_ptr<Hid> hid) {
  std::lock_guard g(g_mutex);
  auto previous = std::move(slot());
  slot() = hid ? std::move(hid) : make_linux_hid();
  return previous;
}

}  // namespace platform::hid
