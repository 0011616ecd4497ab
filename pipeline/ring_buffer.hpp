// SPDX-License-Identifier: GPL-3.0-or-later
// CaptureRingBuffer: the newest captured frames, handed from the capture thread to the inference
// worker and the display loop.
//
// Thread contract: the capture thread calls push; the worker calls get_latest_pair; the display
// loop calls frame_counter and get_latest. Every operation is one short critical section that
// copies handles only, never pixels; nothing is called out while the lock is held. Wake signals
// registered with notify_on_push (before the threads start) are notified after every push, with
// the lock released, so readers can sleep until a frame arrives instead of polling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "core/frame_types.hpp"
#include "pipeline/wake_signal.hpp"

namespace qex {

// One ring entry.
struct CaptureEntry {
    ImageHandle bgr;         // the captured frame at capture resolution
    double timestamp = 0.0;  // pipeline clock when it was pushed
    int64_t fid = 0;         // 1 for the first frame pushed, then one more per push
};

// The two newest entries.
struct CapturePair {
    ImageHandle bgr0;  // older
    ImageHandle bgr1;  // newer
    double t0 = 0.0;
    double t1 = 0.0;
    int64_t pair_id = 0;  // fid of the newer entry
};

class CaptureRingBuffer {
public:
    // capacity: number of slots, at least 2 (a pair needs two distinct slots).
    explicit CaptureRingBuffer(size_t capacity = 8);

    // Stores a new entry, overwriting the oldest once the ring is full.
    void push(ImageHandle bgr, double timestamp);

    // The newest entry; nothing before the first push.
    std::optional<CaptureEntry> get_latest() const;
    // The two newest entries; nothing before the second push.
    std::optional<CapturePair> get_latest_pair() const;
    // fid of the newest entry; 0 before the first push.
    int64_t frame_counter() const;

    size_t capacity() const { return _capacity; }
    // What slot `index` holds (for inspection); nothing while it is empty.
    std::optional<CaptureEntry> entry_in_slot(size_t index) const;
    // The entry with frame id `fid` while the ring still holds it; nothing once overwritten.
    std::optional<CaptureEntry> entry_with_fid(int64_t fid) const;

    // Every later push notifies `wake`. Call before the threads that push or wait start.
    void notify_on_push(std::shared_ptr<WakeSignal> wake);

private:
    const size_t _capacity;
    std::vector<std::optional<CaptureEntry>> _buffer;
    uint64_t _write_idx = 0;
    int64_t _frame_counter = 0;
    mutable std::mutex _lock;
    std::vector<std::shared_ptr<WakeSignal>> _wakes;  // fixed before the threads start
};

}  // namespace qex
