// SPDX-License-Identifier: GPL-3.0-or-later
// An optional record of every frame the display loop shows or drops, for checking the display
// order from outside: one line per frame,
//   raw  <shown at> <content> <captured at> <show s> <hold>  a captured frame shown before the first upscale
//   real <shown at> <content> <captured at> <show s> <hold>  an upscaled real frame
//   gen  <shown at> <target> <content> <show s> <ready at>   a generated frame
//   skip <target> <content>                           a generated frame dropped as too late
//   drop <content>                                    an accepted frame the display could not show
// Times are pipeline-clock seconds; "shown at" is when the frame reached the screen as the
// window's presenter reports it (the display's own time where it gives one, else the completed
// swap; when nothing is shown, the moment it was counted), "target" the refresh a generated
// frame was meant for, "show s" how long the show took from the moment it began, "captured at"
// when the capture thread pushed the frame shown, "hold" the hold the real frame was scheduled with
// (seconds after its capture), "ready at" when the worker's result of the pair was there. "raw" is a real frame shown as captured because its upscale was not
// ready. Content is the moment the picture shows, in capture frame ids: a real frame shows its
// frame id, a generated frame of the pair (N - 1, N) at moment t shows N - 1 + t. Lines are
// written out one by one (line-buffered), so the file can be read while the run goes on.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace qex {

class DisplayTrace {
public:
    // Writes to `path`; an empty path records nothing.
    explicit DisplayTrace(const std::string& path);
    ~DisplayTrace();
    DisplayTrace(const DisplayTrace&) = delete;
    DisplayTrace& operator=(const DisplayTrace&) = delete;

    bool enabled() const { return _file != nullptr; }
    void raw(double shown_at, double content, double captured_at, double show_seconds, double hold);
    void real(double shown_at, double content, double captured_at, double show_seconds, double hold);
    void generated(double shown_at, double target, double content, double show_seconds, double ready_at);
    void skipped(double target, double content);
    void dropped(double content);

private:
    std::FILE* _file = nullptr;
};

}  // namespace qex
