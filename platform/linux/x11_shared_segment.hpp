// SPDX-License-Identifier: GPL-3.0-or-later
// One System V shared-memory segment attached to the X server (MIT-SHM), for images the server
// reads from or writes into without a copy through the socket. The segment is marked for
// removal as soon as both sides are attached, so it never outlives the process. Internal to
// platform/linux/.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <stdexcept>

namespace qex::x11 {

class SharedSegmentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SharedSegment {
public:
    // Creates a segment of `bytes` and attaches it to `display`; throws SharedSegmentError.
    SharedSegment(Display* display, size_t bytes);
    ~SharedSegment();
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    XShmSegmentInfo* info() { return &_info; }
    char* data() const { return _info.shmaddr; }
    size_t bytes() const { return _bytes; }

private:
    Display* _display;
    size_t _bytes;
    XShmSegmentInfo _info{};
};

// True when pixels of `visual` at `depth` are 32-bit words of blue, green, red and an unused
// byte (the usual TrueColor layout), the one shared-memory images are read and written in here.
bool standard_pixel_format(const Visual* visual, int depth);

}  // namespace qex::x11
