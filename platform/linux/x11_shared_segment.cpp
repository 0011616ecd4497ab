// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/x11_shared_segment.hpp"

#include "platform/linux/x11_support.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

namespace qex::x11 {

// Creates, maps and attaches the segment in that order, undoing the earlier steps by hand on
// failure, because a constructor that throws gets no destructor call.
SharedSegment::SharedSegment(Display* display, size_t bytes) : _display(display), _bytes(bytes) {
    _info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (_info.shmid < 0) throw SharedSegmentError("cannot create a shared-memory segment");
    _info.shmaddr = static_cast<char*>(shmat(_info.shmid, nullptr, 0));
    if (_info.shmaddr == reinterpret_cast<char*>(-1)) {
        shmctl(_info.shmid, IPC_RMID, nullptr);
        throw SharedSegmentError("cannot map a shared-memory segment");
    }
    _info.readOnly = False;
    ErrorTrap trap(display);
    const bool attached = XShmAttach(display, &_info) != 0;
    const int error = trap.sync();
    // sync() has waited for the server's attach, so removal can no longer get ahead of it; this
    // one call serves success and failure alike.
    shmctl(_info.shmid, IPC_RMID, nullptr);
    if (!attached || error != 0) {
        shmdt(_info.shmaddr);
        throw SharedSegmentError("the X server cannot share memory with this process: MIT-SHM attach failed");
    }
}

SharedSegment::~SharedSegment() {
    // Only the detach needs the server; the unmapping below happens either way.
    if (!connection_broken(_display)) {
        ErrorTrap trap(_display);
        XShmDetach(_display, &_info);
        trap.sync();
    }
    shmdt(_info.shmaddr);
}

bool standard_pixel_format(const Visual* visual, int depth) {
    // With these masks the pixel 0x112233 has red 0x11, green 0x22 and blue 0x33; a null visual
    // gives false.
    return (depth == 24 || depth == 32) && visual != nullptr && visual->red_mask == 0xff0000 &&
           visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff;
}

}  // namespace qex::x11
