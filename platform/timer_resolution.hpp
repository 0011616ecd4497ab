// SPDX-License-Identifier: GPL-3.0-or-later
// Process-wide timer resolution: asks the operating system for its finest timer granularity, so
// that short sleeps (a fraction of a millisecond to a few milliseconds) and frame deadlines
// last about what they ask for. The request is never withdrawn. On Windows this is the
// multimedia timer period (timeBeginPeriod(1)); on Linux the calling thread's timer slack, which
// threads created afterwards inherit, is set to its minimum.
#pragma once

namespace qex {

// Call it on the main thread before any other thread exists. Returns false when the system
// refused; callers go on with the default resolution.
bool request_fine_timer_resolution();

}  // namespace qex
