// An optional record of every frame the display loop shows or drops, for checking the display
// order from outside: one line per frame,
//   raw  <display time> <content>          a captured frame shown before the first upscale
//   real <display time> <content>          an upscaled real frame
//   gen  <display time> <target> <content> a generated frame
//   skip <target> <content>                a generated frame dropped as too late
// Times are pipeline-clock seconds. Content is the moment the picture shows, in capture frame
// ids: a real frame shows its frame id, a generated midpoint half-way between its pair's two.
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
    void raw(double display_time, double content);
    void real(double display_time, double content);
    void generated(double display_time, double target, double content);
    void skipped(double target, double content);

private:
    std::FILE* _file = nullptr;
};

}  // namespace qex
