#pragma once
// Text as the helper reports it: bytes decoded as UTF-8, white space trimmed.

#include <string>
#include <string_view>

namespace platform {

// Text decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Text without ASCII white space at either end.
std::string_view trim(std::string_view text);

}  // namespace platform
