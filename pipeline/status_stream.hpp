// SPDX-License-Identifier: GPL-3.0-or-later
// The real-time pipeline's machine-readable status: one line of space-separated key=value
// words, written when the run changes state and every 500 ms while it runs, for a program that
// supervises qex (the control panel). Values never contain spaces.
//
//   state=loading                        models and engine are being loaded
//   state=capturing                      the screen capture is being opened
//   state=failed step=engine|capture     a start-up step failed ("[FATAL]" line on stdout)
//   state=failed step=run stage=NAME     a stage's thread failed mid-run ("[FATAL]" line, then the
//                                        closing report)
//   state=starting                       started, no frame shown yet
//   state=running input_fps=.. output_fps=.. upscale_ms=.. flow_ms=.. warp_ms=.. latency_ms=..
//                 hit_rate=.. generating=0|1 generated=..
//   state=stopped                        the run has ended (the closing report follows)
//
// The figures are a RunFigures record: input_fps is its game_fps (the estimated game rate),
// output_fps its distinct_fps (the rate of distinct frames shown, real and generated),
// upscale_ms, flow_ms, warp_ms, latency_ms (the median time from the capture of a game frame to
// its real frame on screen, recent frames), hit_rate (the percentage of generated frames shown
// on time), generating and generated (frames shown since the run began, a whole number) its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pipeline/run_figures.hpp"

namespace qex {

// "state=<state>" and, when given, the figures, each with two decimals but the count.
std::string status_line(const std::string& state, const std::optional<RunFigures>& figures = {});

// The words of a status line as a map; words without "=" are left out.
std::map<std::string, std::string> parse_status_line(const std::string& line);

// The figures of a parsed "state=running" line; missing or malformed numbers read as 0 (the
// figures a status line does not carry keep RunFigures' defaults).
RunFigures figures_of(const std::map<std::string, std::string>& words);

// Writes a "state=running" line with the current figures every `period_seconds` on a thread
// of its own until stopped ("state=starting" while the reader has no figures yet). Once a
// write has failed (the reader has gone) it writes no more and calls `reader_gone` at every
// period instead, until stopped: a run that was not yet going when the reader went is still
// told once it is.
class StatusReporter {
public:
    using Writer = std::function<bool(const std::string&)>;
    using Reader = std::function<std::optional<RunFigures>()>;

    StatusReporter(Writer write, Reader read, std::function<void()> reader_gone,
                   double period_seconds = 0.5);
    ~StatusReporter();  // stops
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    void start();
    // Returns once the thread has ended; the line in progress, if any, is finished first.
    void stop();

private:
    void _loop();

    Writer _write;
    Reader _read;
    std::function<void()> _reader_gone;
    double _period_seconds;
    std::mutex _lock;
    std::condition_variable _wake;
    bool _stop = false;
    std::thread _thread;
};

}  // namespace qex
