// SPDX-License-Identifier: GPL-3.0-or-later
// WorkerSchedule: which frames the inference worker makes a pair with flow of, so that it keeps
// up with the game without making every generated frame late.
//
// The worker handles one frame at a time. A pair with flow costs the worker its pair time (the
// upscale beside the flow), and, where the worker also makes the generated frames, a synthesis
// on a helper thread after it; the next pair's flow runs while the helper synthesizes, and
// results are published in frame order. So a pair's result is ready at
//     max(start + pair, synthesizer free) + synthesis,   start = max(captured, worker free),
// and its delay is that less its capture: its own work (pair + synthesis) plus the time it
// waited behind the worker or the synthesizer. A pair is made with flow while that wait stays
// within QUEUE_SLACK_SHARE of a frame interval; a frame that would wait longer is only upscaled
// (cheap), which lets the worker and the synthesizer catch up. Only the pairs that would be
// late lose their generated frames: a synthesis that is slower than the interval now and then
// costs one pair, one that is always a little slower costs the share of pairs it must, and a
// pair whose work alone exceeds the interval gets flow for every second frame.
//
// The schedule runs in the capture's time line: it is told each frame's capture time and how
// long the worker was busy with it (measured), and keeps when the worker and the synthesizer
// are free. It reads no clock, so it runs on a fake clock in tests.
#pragma once

namespace qex {

class WorkerSchedule {
public:
    // A pair is made with flow while it would wait at most this share of a frame interval
    // behind the pairs before it. Every wait admitted lengthens the hold, so the latency of real
    // frames: at 1920 x 1080 on two cores without AVX-512, 0.1 gave 61-75 ms from capture to
    // screen against 76-84 with 0.25 in the same interleaved runs, at 4-12 instead of 5-13
    // frames of 362 only upscaled (bench/qex_session_figures.py).
    static constexpr double QUEUE_SLACK_SHARE = 0.1;

    // What a pair with flow is expected to cost, seconds (recent means; 0 while unknown).
    struct Expected {
        double pair = 0.0;       // the worker's time for the frame: upscale beside flow
        double synthesis = 0.0;  // the synthesis after it (0 where the worker makes none)
    };

    // Whether the frame captured at `captured_at` gets a pair with flow: its result would wait at
    // most the slack behind the work before it. Games of unknown interval (0) always do.
    bool admits(double captured_at, double interval, const Expected& expected) const;
    // How long the result of a pair with flow of that frame would wait behind the work before
    // it, seconds (0 when it would start at once).
    double expected_wait(double captured_at, const Expected& expected) const;
    // The worker was busy with the frame captured at `captured_at` for `worker_seconds` (up to
    // handing its result on or to the synthesizer); `synthesis` is the expected synthesis that
    // follows it (0 for a frame only upscaled, or one the worker makes no generated frames of).
    void processed(double captured_at, double worker_seconds, double synthesis);

    double worker_free_at() const { return _worker_free; }
    double synthesis_free_at() const { return _synthesis_free; }

private:
    double _worker_free = 0.0;
    double _synthesis_free = 0.0;
};

}  // namespace qex
