#include "keylock/helper/install.hpp"
#include "platform/service.hpp"

namespace keylock::mac_helper {

std::string plist() { return platform::service::launchd_manager()->definition(helper_job()); }

}  // namespace keylock::mac_helper
