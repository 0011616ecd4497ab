// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing a top-level window of the desktop by a click on it, as screenshot tools do (by title:
// WindowStyler::find_by_title).
#pragma once

#include <functional>
#include <stdexcept>

#include "platform/native_window.hpp"

namespace qex {

class WindowPickError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Takes the pointer (a cross-hair cursor) until the left button is pressed, and returns the
// application window under it (not the window manager's frame around it). Any other button
// cancels. Throws WindowPickError when there is no desktop, another program holds the pointer,
// the click hit no window, nothing was clicked within `timeout_seconds`, or `give_up` (asked
// every 50 ms) said to stop waiting (an interrupt).
NativeWindow pick_window_by_click(double timeout_seconds, const std::function<bool()>& give_up = {});

}  // namespace qex
