#include "platform/timer_resolution.hpp"

#include <sys/prctl.h>

namespace qex {

bool request_timer_resolution(unsigned /*milliseconds*/) {
    // Linux timers are exact to the nanosecond apart from the slack the kernel may add to group
    // wake-ups (50 us by default). One nanosecond is the smallest slack (0 would restore the
    // default), which is finer than any millisecond request.
    return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
}

}  // namespace qex
