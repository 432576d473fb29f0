// Where the program picks its backends, one function per seam; the key taps are picked in
// event_backends.cpp, which only the application links, so that the helper executable carries no
// X11. A new backend goes in a folder of its own beside x11/ and evdev/, gets a CMake target and
// option in platform/CMakeLists.txt (which defines LUMAREL_HAVE_<NAME> for the chooser that
// picks it), and is chosen in one of these two files; nothing above the seams changes. The macOS
// forms (macos/) are never chosen: only their tests use them.

#include "platform/backends.hpp"

#include "platform/evdev/hid.hpp"
#include "platform/evdev/kernel.hpp"

namespace platform::backends {

std::shared_ptr<hid::Hid> hid() { return evdev::make_hid(evdev::system_kernel()); }

std::shared_ptr<admin::Prompt> admin_prompt() { return admin::pkexec_prompt(); }

std::shared_ptr<service::Manager> service_manager() { return service::systemd_manager(); }

std::shared_ptr<login::Seats> seats() { return login::logind_seats(); }

}  // namespace platform::backends
