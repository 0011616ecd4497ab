// SPDX-License-Identifier: GPL-3.0-or-later
// AIResultSlot: hands the newest inference result from the worker to the display loop.
//
// Thread contract: the worker calls put, the display loop calls get. Data and both flags change
// together in one critical section, so get returns a whole result or nothing, never a mixture,
// and never the same result twice. put may first wait up to 5 ms (with the lock released) for the
// display loop to take the result still held; a result not taken by then is replaced. Wake
// signals registered with notify_on_put (before the threads start) are notified after every put.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/frame_types.hpp"
#include "pipeline/wake_signal.hpp"

namespace qex {

// The flow and blend mask from both frames of a pair to the moment `t` between them (0 < t < 1).
struct FlowStep {
    double t = 0.5;
    TensorHandle flow;  // FlowField 1 x 4 x h x w (192 x 320 on the fixed path)
    TensorHandle mask;  // BlendMask 1 x 1 x h x w
    // The generated frame at t, when the worker made it (the game path); empty: the display
    // loop makes it.
    ImageHandle generated;
};

// One inference result; all fields belong to one frame pair.
struct AIResult {
    ImageHandle upscaled0;  // older frame upscaled, 960 x 540
    ImageHandle upscaled1;  // newer frame upscaled, 960 x 540
    ImageHandle lr0;        // upscaled0 reduced to 320 x 192
    ImageHandle lr1;        // upscaled1 reduced to 320 x 192
    TensorHandle flow;      // FlowField 1 x 4 x 192 x 320
    TensorHandle mask;      // BlendMask 1 x 1 x 192 x 320
    int64_t pair_id = -1;   // pair_id of the CapturePair it came from
    // Frame id of the older frame (upscaled0); -1 when not known. Generated frames belong
    // between two shown neighbours only when it is pair_id - 1.
    int64_t older_id = -1;
    // Flows to the moments to generate, in time order; flow and mask above are the first. Empty
    // when the worker only upscaled the newer frame (it then carries no flow and no lr frames).
    std::vector<FlowStep> steps;
    // When it was put into the slot, on the pipeline clock (set by put).
    double put_at = 0.0;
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
    // The same for a whole result, with its frame ids and flow steps.
    void put(AIResult result);
    // Takes the held result and empties the slot; nothing when no untaken result is held.
    std::optional<AIResult> get();

    // The ready flag: an untaken result is held.
    bool ready() const;
    // The consumed flag: the last result was taken, or none was ever put.
    bool consumed() const;
    // pair_id of the last result put; -1 before the first.
    int64_t last_pair_id() const;

    // Every later put notifies `wake`. Call before the threads that put or wait start.
    void notify_on_put(std::shared_ptr<WakeSignal> wake);

private:
    mutable std::mutex _lock;
    std::condition_variable _taken;  // signalled by get when it sets the consumed flag
    bool _event = false;             // ready flag
    bool _consumed = true;           // consumed flag
    AIResult _held;         // the data of the held result; empty handles when none is held
    int64_t _pair_id = -1;  // pair_id of the last result put
    std::vector<std::shared_ptr<WakeSignal>> _wakes;  // fixed before the threads start
};

}  // namespace qex
