// SPDX-License-Identifier: GPL-3.0-or-later
// Linux groups timer expiries within a thread's "timer slack" (50 microseconds by default, more
// for background processes); a slack of 1 nanosecond, the smallest (0 would restore the
// default), makes sleeps end as close to their deadline as the scheduler allows. Threads
// inherit the slack of the thread that creates them.

#include "platform/timer_resolution.hpp"

#include <sys/prctl.h>

namespace qex {

bool request_fine_timer_resolution() { return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0; }

}  // namespace qex
