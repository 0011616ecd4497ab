// SPDX-License-Identifier: GPL-3.0-or-later
// Asking the desktop to draw a top-level window's title bar in its dark variant.
#pragma once

#include "platform/native_window.hpp"

namespace qex {

// Returns whether the request reached the desktop. A desktop without dark decorations simply
// keeps its usual ones; nothing fails visibly.
bool set_dark_title_bar(NativeWindow window);

}  // namespace qex
