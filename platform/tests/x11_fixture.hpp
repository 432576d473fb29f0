#pragma once
// The X11 test support under its old name, for keylock/bench/x11_tap_bench.cpp until it includes
// "lumarel/testing/x11.hpp" itself.

#include "lumarel/testing/x11.hpp"

namespace x11_test = lumarel::testing::x11;
