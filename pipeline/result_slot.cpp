#include "pipeline/result_slot.hpp"

#include <chrono>
#include <utility>

namespace qex {

void AIResultSlot::put(ImageHandle upscaled0, ImageHandle upscaled1, ImageHandle lr0_bgr,
                       ImageHandle lr1_bgr, TensorHandle flow_np, TensorHandle mask_np,
                       int64_t pair_id) {
    std::unique_lock lock(_lock);
    // Grace period for the display loop to take the held result; the wait releases the lock and
    // costs nothing when the slot is already consumed.
    _taken.wait_for(lock, std::chrono::duration<double>(GRACE_SECONDS), [this] { return _consumed; });
    // Whatever is still held is dropped here, never delivered.
    _upscaled0 = std::move(upscaled0);
    _upscaled1 = std::move(upscaled1);
    _lr0 = std::move(lr0_bgr);
    _lr1 = std::move(lr1_bgr);
    _flow = std::move(flow_np);
    _mask = std::move(mask_np);
    _pair_id = pair_id;
    _consumed = false;
    _event = true;
}

std::optional<AIResult> AIResultSlot::get() {
    std::optional<AIResult> result;
    {
        std::lock_guard lock(_lock);
        if (!_event) return std::nullopt;
        result = AIResult{std::move(_upscaled0), std::move(_upscaled1), std::move(_lr0),
                          std::move(_lr1),       std::move(_flow),      std::move(_mask),
                          _pair_id};
        // Moved-from handles are empty; reset them anyway so the slot never keeps images alive.
        _upscaled0.reset();
        _upscaled1.reset();
        _lr0.reset();
        _lr1.reset();
        _flow.reset();
        _mask.reset();
        _event = false;
        _consumed = true;
    }
    _taken.notify_one();
    return result;
}

bool AIResultSlot::ready() const {
    std::lock_guard lock(_lock);
    return _event;
}

bool AIResultSlot::consumed() const {
    std::lock_guard lock(_lock);
    return _consumed;
}

int64_t AIResultSlot::last_pair_id() const {
    std::lock_guard lock(_lock);
    return _pair_id;
}

}  // namespace qex
