// SPDX-License-Identifier: GPL-3.0-or-later
// Which frames the worker makes a pair with flow of, on a fake clock: a simulated game captures
// frames at a steady rate, a simulated worker takes them as the real one does (the next frame
// in order while at most one behind, else the newest), runs a pair with flow in the time the
// case gives, hands its generated frames to a synthesizer that runs beside the next pair, and
// publishes in frame order; the schedule decides from the same means the worker keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/sliding_window.hpp"
#include "pipeline/worker_schedule.hpp"

namespace qex {
namespace {

constexpr double INTERVAL_30 = 1.0 / 30.0;
constexpr size_t TIMING_WINDOW = 60;  // as the worker's

struct WorkerCase {
    const char* name;
    double interval = INTERVAL_30;
    // Seconds of the worker's pair with flow and of its synthesis, for the k-th pair with flow.
    std::function<double(int)> pair;
    std::function<double(int)> synthesis;
    double upscale_only = 0.002;  // a frame without flow
    int frames = 300;
};

struct Outcome {
    std::vector<bool> with_flow;   // per captured frame: processed as a pair with flow
    std::vector<bool> processed;   // per captured frame: taken by the worker at all
    std::vector<double> waits;     // per pair with flow: ready - capture - its own work
    int pairs_with_flow() const { return int(std::count(with_flow.begin(), with_flow.end(), true)); }
    double longest_wait() const { return waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()); }
};

Outcome simulate(const WorkerCase& c) {
    const double start_at = 100.0;
    std::vector<double> captured;
    for (int i = 0; i < c.frames; ++i) captured.push_back(start_at + c.interval * i);
    WorkerSchedule schedule;
    SlidingWindow pair_times(TIMING_WINDOW);
    SlidingWindow synthesis_times(TIMING_WINDOW);
    Outcome out;
    out.with_flow.assign(captured.size(), false);
    out.processed.assign(captured.size(), false);
    double worker_free = start_at;
    double synthesis_free = start_at;
    int last = -1;
    int flow_pairs = 0;
    bool synthesized = false;  // the worker made the generated frames of a pair before
    while (true) {
        // The frame to take once free: as AIWorker::_next_frame.
        int newest = last;
        while (newest + 1 < int(captured.size()) && captured[size_t(newest + 1)] <= worker_free) ++newest;
        if (newest == last) {
            if (last + 1 >= int(captured.size())) break;
            newest = last + 1;  // the worker waits for it
        }
        const int take = (last >= 0 && newest - (last + 1) == 1) ? last + 1 : newest;
        const double at = captured[size_t(take)];
        const double start = std::max(worker_free, at);
        const bool neighbours = last >= 0 && take == last + 1;
        const WorkerSchedule::Expected expected{pair_times.mean(), synthesized ? synthesis_times.mean() : 0.0};
        const bool flow = neighbours && schedule.admits(at, c.interval, expected);
        double published;
        if (flow) {
            const double own = c.pair(flow_pairs);
            const double synth = c.synthesis(flow_pairs);
            ++flow_pairs;
            published = std::max(start + own, synthesis_free);  // after the pair before
            synthesis_free = published + synth;
            out.waits.push_back(synthesis_free - at - own - synth);
            pair_times.push(own);
            if (synth > 0.0) synthesis_times.push(synth);
            synthesized = synth > 0.0;
        } else {
            published = std::max(start + c.upscale_only, synthesis_free);
            synthesis_free = published;
        }
        schedule.processed(at, published - start, flow && synthesized ? synthesis_times.mean() : 0.0);
        worker_free = published;
        out.with_flow[size_t(take)] = flow;
        out.processed[size_t(take)] = true;
        last = take;
    }
    return out;
}

std::function<double(int)> constant(double seconds) {
    return [seconds](int) { return seconds; };
}

TEST(WorkerSchedule, FlowAndSynthesisLongerThanTheIntervalTogetherButEachShorterKeepEveryPair) {
    // 12 ms of flow and 25 ms of synthesis at 30 fps: they overlap, so every pair keeps up.
    const Outcome o = simulate({"overlap", INTERVAL_30, constant(0.012), constant(0.025)});
    EXPECT_EQ(o.pairs_with_flow(), 299);
    EXPECT_LE(o.longest_wait(), 1e-9);
}

TEST(WorkerSchedule, ASynthesisSlowNowAndThenCostsOnlyThePairsThatWouldBeLate) {
    // Every 15th synthesis takes 60 ms instead of 25: about one pair of 15 is only upscaled.
    const Outcome o = simulate({"spikes", INTERVAL_30, constant(0.012),
                                [](int k) { return k % 15 == 14 ? 0.060 : 0.025; }});
    const int lost = 299 - o.pairs_with_flow();
    EXPECT_GE(lost, 1);
    EXPECT_LE(lost, 299 / 15 + 1);
    // No pair waited longer behind the ones before it than the slack plus what the means missed.
    EXPECT_LE(o.longest_wait(), WorkerSchedule::QUEUE_SLACK_SHARE * INTERVAL_30 + 0.035);
    EXPECT_EQ(std::count(o.processed.begin(), o.processed.end(), true), 300) << "every frame is taken in order";
}

TEST(WorkerSchedule, ASynthesisAlwaysSlowerThanTheIntervalKeepsTheShareOfPairsItCan) {
    // 35 ms of synthesis per pair at 30 fps: at most 33.3 / 35 of the pairs fit. Each pair waits
    // 1.7 ms longer than the one before, so within the 3.3 ms slack two of three are made, not
    // every second one; no result waits longer than the slack.
    const Outcome o = simulate({"slow synthesis", INTERVAL_30, constant(0.010), constant(0.035)});
    const double share = o.pairs_with_flow() / 299.0;
    EXPECT_GT(share, 0.65);
    EXPECT_LE(share, INTERVAL_30 / 0.035 + 0.01);
    EXPECT_LE(o.longest_wait(), WorkerSchedule::QUEUE_SLACK_SHARE * INTERVAL_30 + 1e-9);
}

TEST(WorkerSchedule, APairSlowerThanTheIntervalGetsFlowForEverySecondFrame) {
    // 80 ms per pair (the display makes the generated frames) with 50 ms between frames.
    const Outcome o = simulate({"slow pair", 0.05, constant(0.080), constant(0.0), 0.005, 40});
    for (size_t i = 1; i < o.with_flow.size(); ++i)
        EXPECT_EQ(o.with_flow[i], i % 2 == 1) << "frame " << i;
    EXPECT_LE(o.longest_wait(), WorkerSchedule::QUEUE_SLACK_SHARE * 0.05 + 1e-9);
}

TEST(WorkerSchedule, APairALittleSlowerThanTheIntervalLosesOnlySomePairs) {
    // 34 ms per pair at 30 fps: a frame is lost now and then (about one in six), far fewer than
    // every second.
    const Outcome o = simulate({"a little slow", INTERVAL_30, constant(0.034), constant(0.0)});
    const int lost = 299 - o.pairs_with_flow();
    EXPECT_GE(lost, 1);
    EXPECT_LE(lost, 299 / 4);
}

TEST(WorkerSchedule, AMachineSlowedForASecondRecoversEveryPair) {
    // Flow and synthesis take twice as long for pairs 60 to 89, then as before.
    auto slowed = [](double base) { return [base](int k) { return k >= 60 && k < 90 ? 2 * base : base; }; };
    const Outcome o = simulate({"slowed", INTERVAL_30, slowed(0.012), slowed(0.025)});
    EXPECT_LT(o.pairs_with_flow(), 299);
    // The last two seconds: every frame a pair with flow again.
    for (size_t i = 240; i < o.with_flow.size(); ++i) EXPECT_TRUE(o.with_flow[i]) << "frame " << i;
}

TEST(WorkerSchedule, WaitsAreCountedInTheCapturesTimeLine) {
    WorkerSchedule s;
    const WorkerSchedule::Expected costs{0.010, 0.020};
    // Nothing before: a frame starts when captured.
    EXPECT_DOUBLE_EQ(s.expected_wait(5.0, costs), 0.0);
    EXPECT_TRUE(s.admits(5.0, INTERVAL_30, costs));
    // The worker busy with it until 5.010 and its synthesis until 5.030.
    s.processed(5.0, 0.010, 0.020);
    EXPECT_DOUBLE_EQ(s.worker_free_at(), 5.010);
    EXPECT_DOUBLE_EQ(s.synthesis_free_at(), 5.030);
    // A frame captured at 5.005: it starts 5 ms late, at 5.010, its flow ends at 5.020, 10 ms
    // before the synthesizer is free: 15 ms of waiting.
    EXPECT_NEAR(s.expected_wait(5.005, costs), 0.015, 1e-12);
    EXPECT_FALSE(s.admits(5.005, 0.100, costs));  // slack 10 ms
    EXPECT_TRUE(s.admits(5.005, 0.200, costs));   // slack 20 ms
    // An interval not known yet: every pair.
    EXPECT_TRUE(s.admits(5.005, 0.0, costs));
    // A frame only upscaled leaves the synthesizer free when the worker is.
    s.processed(5.005, 0.030, 0.0);
    EXPECT_DOUBLE_EQ(s.worker_free_at(), 5.040);
    EXPECT_DOUBLE_EQ(s.synthesis_free_at(), 5.040);
    // A frame captured long after: no wait at all.
    EXPECT_DOUBLE_EQ(s.expected_wait(9.0, costs), 0.0);
}

}  // namespace
}  // namespace qex
