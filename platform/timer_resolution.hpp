// Process-wide timer resolution: asks the operating system to wake sleeping threads with at most
// the given granularity, so short sleeps and frame deadlines are met closely. The request holds
// for the rest of the process and is never withdrawn. On Windows this is the multimedia timer
// period (timeBeginPeriod); on Linux the calling thread's timer slack, which threads created
// afterwards inherit, is set to its minimum.
#pragma once

namespace qex {

// Returns false when the system refused; callers go on with the default resolution.
bool request_timer_resolution(unsigned milliseconds);

}  // namespace qex
