// AIResultSlot: hands the newest inference result from the worker to the display loop.
//
// Thread contract: the worker calls put, the display loop calls get. Data and both flags change
// together in one critical section, so get returns a whole result or nothing, never a mixture,
// and never the same result twice. put may first wait up to 5 ms (with the lock released) for the
// display loop to take the result still held; a result not taken by then is replaced.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/frame_types.hpp"

namespace qex {

// One inference result; all fields belong to one frame pair.
struct AIResult {
    ImageHandle upscaled0;  // older frame upscaled, 960 x 540
    ImageHandle upscaled1;  // newer frame upscaled, 960 x 540
    ImageHandle lr0;        // upscaled0 reduced to 320 x 192
    ImageHandle lr1;        // upscaled1 reduced to 320 x 192
    TensorHandle flow;      // FlowField 1 x 4 x 192 x 320
    TensorHandle mask;      // BlendMask 1 x 1 x 192 x 320
    int64_t pair_id = -1;   // pair_id of the CapturePair it came from
};

class AIResultSlot {
public:
    // How long put waits for the held result to be taken before replacing it.
    static constexpr double GRACE_SECONDS = 0.005;

    AIResultSlot() = default;
    AIResultSlot(const AIResultSlot&) = delete;
    AIResultSlot& operator=(const AIResultSlot&) = delete;

    // Publishes one result (the seven AIResult fields in order).
    void put(ImageHandle upscaled0, ImageHandle upscaled1, ImageHandle lr0_bgr, ImageHandle lr1_bgr,
             TensorHandle flow_np, TensorHandle mask_np, int64_t pair_id);
    // Takes the held result and empties the slot; nothing when no untaken result is held.
    std::optional<AIResult> get();

    // The ready flag: an untaken result is held.
    bool ready() const;
    // The consumed flag: the last result was taken, or none was ever put.
    bool consumed() const;
    // pair_id of the last result put; -1 before the first.
    int64_t last_pair_id() const;

private:
    mutable std::mutex _lock;
    std::condition_variable _taken;  // signalled by get when it sets the consumed flag
    bool _event = false;             // ready flag
    bool _consumed = true;           // consumed flag
    ImageHandle _upscaled0, _upscaled1, _lr0, _lr1;
    TensorHandle _flow, _mask;
    int64_t _pair_id = -1;
};

}  // namespace qex
