// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/display_scheduler.hpp"

#include <algorithm>

namespace qex {

void HoldEstimator::result_taken(double now, std::optional<double> delay) {
    _last_result_at = now;
    if (delay) _delays.push(*delay);
}

void HoldEstimator::real_shown(double presented_at, const HoldInputs& in) {
    double wanted = 0.0;
    if (!_delays.empty() && presented_at - _last_result_at < WORKER_SILENT) {
        const double frames = double(in.multiplier);
        const double before_real = in.generating ? in.frame_interval * (frames - 1.0) / frames : 0.0;
        const double longest = std::min(MAX_HOLD, _longest_in_intervals * in.frame_interval);
        wanted = std::min(longest, quantile(_delays.values(), DELAY_QUANTILE) + before_real +
                                       (in.generating ? in.expected_warp : 0.0) + in.stage_lead + HOLD_MARGIN);
    }
    _hold = wanted >= _hold ? wanted
                            : std::max(wanted, _hold - std::max(HOLD_EASE, HOLD_EASE_SHARE * (_hold - wanted)));
}

DisplayScheduler::DisplayScheduler(const Clock& clock, DisplaySchedulerSettings settings)
    : _clock(clock),
      _settings(settings),
      _pacer(clock),
      _fps(120, clock),
      _distinct(120, clock),
      _stage_times(HoldEstimator::DELAY_WINDOW) {}

void DisplayScheduler::ingest_frame(int64_t fid, ImageHandle bgr, double captured_at) {
    _pending.push_back(PendingFrame{fid, std::move(bgr), captured_at});
}

void DisplayScheduler::ingest_lost(int64_t fid) {
    // Overwritten in the ring before the loop looked (it was held up for longer than the ring
    // holds frames): never shown, and counted, like every older frame still waiting.
    for (const PendingFrame& older : _pending) _lost.push_back(older.fid);
    _lost.push_back(fid);
    _dropped += int64_t(_pending.size()) + 1;
    _pending.clear();
    _generated_for_head = 0;
}

void DisplayScheduler::ingest_result(AIResult result, double now, std::optional<double> source_captured_at) {
    // From the capture to the moment the result was there (not when the loop, busy showing a
    // frame, got round to taking it).
    const double ready_at = result.put_at > 0.0 ? std::min(result.put_at, now) : now;
    const auto waiting = std::find_if(_pending.begin(), _pending.end(),
                                      [&](const PendingFrame& p) { return p.fid == result.pair_id; });
    std::optional<double> delay;
    if (waiting != _pending.end()) delay = ready_at - waiting->captured_at;
    else if (source_captured_at) delay = ready_at - *source_captured_at;
    _hold.result_taken(now, delay);
    // Kept until its frame is shown; a result for a frame already shown is late.
    if (result.pair_id > _last_real_fid) _results[result.pair_id] = std::move(result);
}

void DisplayScheduler::set_conditions(const DisplayConditions& conditions) {
    _conditions = conditions;
    _generating = conditions.generation_enabled && (_settings.generate_above_45 || _pacer.should_interpolate());
}

double DisplayScheduler::stage_lead() const {
    return _stage_times.empty() ? _settings.stage_margin
                                : quantile(_stage_times.values(), HoldEstimator::DELAY_QUANTILE) + _settings.stage_margin;
}

void DisplayScheduler::staged(double seconds) { _stage_times.push(seconds); }

DisplayAction DisplayScheduler::next(double now, const RefreshTiming& refresh) {
    DisplayAction action;
    if (!_lost.empty()) {
        action.step = DisplayStep::Drop;
        action.fid = _lost.front();
        action.content = double(action.fid);
        _lost.pop_front();
        return action;
    }
    // A display that fell behind (a long show, a descheduled thread) does not show overdue
    // frames in a burst: a frame whose successor is already due is dropped, and counted.
    const double interval = _pacer.frame_interval();
    if (_pending.size() > MAX_PENDING ||
        (_pending.size() >= 2 && now >= _pending[1].captured_at + _hold.hold() + DROP_SLACK * interval)) {
        action.step = DisplayStep::Drop;
        action.fid = _pending.front().fid;
        action.content = double(action.fid);
        _pending.pop_front();
        _generated_for_head = 0;
        ++_dropped;
        return action;
    }
    if (_pending.empty()) {
        action.at = now + IDLE_SLEEP;
        return action;
    }
    const PendingFrame& head = _pending.front();
    // Real frames go on screen at a refresh, about the first one after their hold.
    if (_aligned_fid != head.fid) {
        _aligned_fid = head.fid;
        _aligned_due = _aligner.refresh_for(refresh, head.captured_at + _hold.hold());
    }
    const double real_due = _aligned_due;
    const auto found = _results.find(head.fid);
    const AIResult* result = found != _results.end() ? &found->second : nullptr;
    action.fid = head.fid;

    // The generated frames between the real frame shown last and this one.
    if (_generating && result && _last_real_fid == head.fid - 1 && result->older_id == _last_real_fid &&
        result->upscaled0 && _generated_for_head < result->steps.size()) {
        const FlowStep& step = result->steps[_generated_for_head];
        const double span = real_due - _last_real_shown_at;
        // At the display's refresh nearest to its moment between the two real frames.
        const double target = nearest_refresh(refresh, _last_real_shown_at + step.t * std::max(0.0, span));
        const double least_gap = MIN_GENERATED_SPAN * interval;
        ++_generated_for_head;
        action.at = target;
        action.content = double(head.fid - 1) + step.t;
        if (span < least_gap || target - _last_real_shown_at < least_gap * step.t ||
            real_due - target < least_gap * (1.0 - step.t) ||
            (_last_generated_at > _last_real_shown_at && target <= _last_generated_at)) {
            // No refresh left for it between the real frames (or after the frame before it).
            ++_skipped;
            action.step = DisplayStep::Skip;
            return action;
        }
        // Generated frames come 1 / (steps + 1) of an interval apart; the tolerance follows.
        // At a known refresh it must not come so late that it reaches the next one.
        double tolerance = AdaptiveFramePacer::LATE_FRACTION * interval * 2.0 / double(result->steps.size() + 1);
        if (refresh.period > 0.0) tolerance = std::min(tolerance, LATE_REFRESH_SHARE * refresh.period);
        action.step = DisplayStep::ShowGenerated;
        action.result = result;
        action.flow_step = &step;
        action.latest_start = show_start_for(refresh, target) + tolerance;
        return action;
    }

    // The real frame, once due: its upscale, or the captured frame when that is not ready;
    // drawn just ahead of its show.
    const double stage_at = show_start_for(refresh, real_due) - stage_lead();
    if (now < stage_at) {
        action.at = stage_at;
        return action;
    }
    action.step = DisplayStep::ShowReal;
    action.at = real_due;
    action.content = double(head.fid);
    action.upscaled = result && result->upscaled1;
    action.frame = action.upscaled ? result->upscaled1 : head.bgr;
    action.captured = head.bgr;
    action.captured_at = head.captured_at;
    return action;
}

void DisplayScheduler::late(const DisplayAction& action) {
    if (action.step == DisplayStep::ShowGenerated) ++_skipped;
}

void DisplayScheduler::shown(const DisplayAction& action, double presented_at) {
    if (action.step == DisplayStep::ShowGenerated) {
        _fps.tick();
        _distinct.shown(action.content);
        _pacer.record_interp_display(action.at, presented_at);
        ++_generated;
        _last_generated_at = action.at;
        return;
    }
    if (action.step != DisplayStep::ShowReal) return;
    _fps.tick();
    _distinct.shown(action.content);
    _pacer.register_real_frame(presented_at);
    _latency.record(presented_at - action.captured_at);
    ++_real;
    if (!action.upscaled) ++_not_upscaled;
    _last_real_fid = action.fid;
    _last_real_shown_at = presented_at;
    _generated_for_head = 0;
    if (!_pending.empty() && _pending.front().fid == action.fid) _pending.pop_front();
    _results.erase(_results.begin(), _results.upper_bound(_last_real_fid));
    _hold.real_shown(presented_at, HoldInputs{_generating, _pacer.frame_interval(), _conditions.multiplier,
                                              _conditions.expected_warp, stage_lead()});
}

DisplayCounts DisplayScheduler::counts() const {
    return DisplayCounts{_real.load(), _generated.load(), _skipped.load(), _not_upscaled.load(), _dropped.load()};
}

}  // namespace qex
