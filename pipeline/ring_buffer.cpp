// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/ring_buffer.hpp"

#include <stdexcept>
#include <utility>

namespace qex {

// Keeps the newest pushed frames in a fixed set of slots, addressed by a write index that only
// grows and is taken modulo the capacity. push fills the next slot and counts the frame under the
// same lock the getters take, so a reader finds slot, index and counter in agreement and leaves
// with its own copies of the handles.
CaptureRingBuffer::CaptureRingBuffer(size_t capacity) : _capacity(capacity), _buffer(capacity) {
    // With one slot the "older" and "newer" entries of a pair would be the same entry.
    if (capacity < 2) throw std::invalid_argument("CaptureRingBuffer needs at least 2 slots");
}

void CaptureRingBuffer::push(ImageHandle bgr, double timestamp) {
    {
        std::lock_guard lock(_lock);
        ++_frame_counter;
        _buffer[_write_idx % _capacity] = CaptureEntry{std::move(bgr), timestamp, _frame_counter};
        ++_write_idx;
    }
    for (const auto& wake : _wakes) wake->notify();
}

void CaptureRingBuffer::notify_on_push(std::shared_ptr<WakeSignal> wake) {
    if (wake) _wakes.push_back(std::move(wake));
}

std::optional<CaptureEntry> CaptureRingBuffer::get_latest() const {
    std::lock_guard lock(_lock);
    if (_write_idx == 0) return std::nullopt;
    return _buffer[(_write_idx - 1) % _capacity];
}

std::optional<CapturePair> CaptureRingBuffer::get_latest_pair() const {
    std::lock_guard lock(_lock);
    if (_write_idx < 2) return std::nullopt;
    const auto& newer = _buffer[(_write_idx - 1) % _capacity];
    const auto& older = _buffer[(_write_idx - 2) % _capacity];
    if (!newer || !older) return std::nullopt;
    return CapturePair{older->bgr, newer->bgr, older->timestamp, newer->timestamp, newer->fid};
}

int64_t CaptureRingBuffer::frame_counter() const {
    std::lock_guard lock(_lock);
    return _frame_counter;
}

std::optional<CaptureEntry> CaptureRingBuffer::entry_in_slot(size_t index) const {
    std::lock_guard lock(_lock);
    // at() throws std::out_of_range for an index at or past the capacity.
    return _buffer.at(index);
}

}  // namespace qex

namespace qex {

std::optional<CaptureEntry> CaptureRingBuffer::entry_with_fid(int64_t fid) const {
    std::lock_guard lock(_lock);
    // With 8 slots and newest fid 10, fid 3 passes (10 - 3 = 7) and fid 2 is refused.
    if (fid < 1 || fid > _frame_counter || _frame_counter - fid >= int64_t(_capacity)) return std::nullopt;
    // Index and counter rise together, so fid 10 was written at index 9, slot 1 of 8.
    const auto& entry = _buffer[size_t(fid - 1) % _capacity];
    if (!entry || entry->fid != fid) return std::nullopt;
    return entry;
}

}  // namespace qex
