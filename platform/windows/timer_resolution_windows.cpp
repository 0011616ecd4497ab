// SPDX-License-Identifier: GPL-3.0-or-later
// Windows wakes sleeping threads on its timer tick (15.6 ms by default); timeBeginPeriod(1)
// makes the tick 1 ms for this process, so the pacer's sleeps end close to their deadline. The
// system restores the tick when the process ends.

#include "platform/timer_resolution.hpp"

#include <windows.h>

#include <timeapi.h>

namespace qex {

bool request_fine_timer_resolution() { return timeBeginPeriod(1) == TIMERR_NOERROR; }

}  // namespace qex
