// SPDX-License-Identifier: GPL-3.0-or-later
// A top-level window of the desktop, named the way the window system names it (an X window id
// here, a window handle on Windows). 0 means "no window".
#pragma once

#include <cstdint>

namespace qex {

using NativeWindow = std::uint64_t;

}  // namespace qex
