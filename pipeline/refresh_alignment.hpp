// SPDX-License-Identifier: GPL-3.0-or-later
// RefreshAligner: the refresh at which a real frame goes on screen. A due time is moved by an
// offset (up to OFFSET_REACH of a refresh period either way) that keeps the due times of recent
// frames in the middle of a period, and then goes to the first refresh at or after it: on
// average half a period after the due time. The offset follows the mean continuously and wraps
// by a whole period only at the ends of its range (a little beyond half a period, so that a
// mean near a refresh instant does not make it wrap back and forth), so the refreshes chosen
// stay steady while the due times drift. Due times that jitter
// by a millisecond or two around a refresh instant would otherwise land alternately on two
// refreshes (real frames 1 and 3 periods apart instead of 2, with no refresh between them for a
// generated frame).
//
// Thread contract: the display loop's alone.
#pragma once

#include "platform/presenter.hpp"

namespace qex {

class RefreshAligner {
public:
    // Weight of each new due time in the mean phase.
    static constexpr double FOLLOW = 0.1;
    // How far the offset may go either way, in periods, before it wraps by a whole one.
    static constexpr double OFFSET_REACH = 0.65;

    // The refresh for a frame due at `due`: on average half a period after it, before it by
    // less than 0.15 of a period plus the jitter of the due times, at most about 1.15 periods
    // after it. `due` itself when the timing is unknown.
    double refresh_for(const RefreshTiming& timing, double due);

private:
    // Mean position of recent due times within their period, as a point on the unit circle.
    double _cos = 0.0;
    double _sin = 0.0;
    bool _started = false;
    double _offset = 0.0;  // in periods, in [-OFFSET_REACH, OFFSET_REACH)
};

}  // namespace qex
