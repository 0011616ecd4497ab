// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/result_slot.hpp"

#include "pipeline/pipeline_clock.hpp"

#include <chrono>
#include <utility>

namespace qex {

void AIResultSlot::put(ImageHandle upscaled0, ImageHandle upscaled1, ImageHandle lr0_bgr,
                       ImageHandle lr1_bgr, TensorHandle flow_np, TensorHandle mask_np,
                       int64_t pair_id) {
    AIResult result;
    result.upscaled0 = std::move(upscaled0);
    result.upscaled1 = std::move(upscaled1);
    result.lr0 = std::move(lr0_bgr);
    result.lr1 = std::move(lr1_bgr);
    result.flow = std::move(flow_np);
    result.mask = std::move(mask_np);
    result.pair_id = pair_id;
    if (result.flow) result.steps.push_back(FlowStep{0.5, result.flow, result.mask, {}});
    put(std::move(result));
}

void AIResultSlot::put(AIResult result) {
    result.put_at = pipeline_now();
    {
        std::unique_lock lock(_lock);
        // Grace period for the display loop to take the held result; the wait releases the lock
        // and costs nothing when the slot is already consumed.
        _taken.wait_for(lock, std::chrono::duration<double>(GRACE_SECONDS), [this] { return _consumed; });
        // Whatever is still held is dropped here, never delivered.
        _pair_id = result.pair_id;
        _held = std::move(result);
        _consumed = false;
        _event = true;
    }
    for (const auto& wake : _wakes) wake->notify();
}

std::optional<AIResult> AIResultSlot::get() {
    std::optional<AIResult> result;
    {
        std::lock_guard lock(_lock);
        if (!_event) return std::nullopt;
        result = std::move(_held);
        // Moved-from handles are empty; reset anyway so the slot never keeps images alive.
        _held = AIResult{};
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

void AIResultSlot::notify_on_put(std::shared_ptr<WakeSignal> wake) {
    if (wake) _wakes.push_back(std::move(wake));
}

}  // namespace qex
