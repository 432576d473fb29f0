#pragma once
// The tray's two looks: a keyboard, and the same keyboard struck through while a lock runs.

#include "webshell/types.hpp"

namespace lumarel_lib::shell {

// 64 by 64, every pixel black, the shape in alpha; drawn once and kept.
const webshell::Image& tray_image(bool locked);

}  // namespace lumarel_lib::shell
