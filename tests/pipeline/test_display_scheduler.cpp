// SPDX-License-Identifier: GPL-3.0-or-later
// The display scheduler on a fake clock: a simulated game, worker and display feed it and carry
// out what it decides, the way the driver's display loop does, and the resulting display trace
// must keep the display order the traces of real runs keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/display_scheduler.hpp"
#include "tests/pipeline/fake_clock.hpp"
#include "tests/support/display_order.hpp"

namespace qex {
namespace {

using testing_support::FakeClock;
using test::TraceLine;

// Runs the scheduler through whole simulated sessions without real waiting. simulate() makes up
// capture times, simulate_worker() turns them into results, and the loop hands both over once the
// clock has passed them, carries out the action returned and reports back through staged, late or
// shown. What reached the screen, was skipped or was dropped goes into a trace, which the
// parameterised tests check for order, counts, rhythm and latency. Scheduler and simulation share
// one FakeClock, so work takes time only where the loop moves that clock; times are seconds
// counted from START. The remaining tests drive HoldEstimator and the scheduler by hand, one call
// at a time.
constexpr double START = 100.0;

// One simulated run.
struct Scenario {
    const char* name;
    double game_fps = 30.0;
    double jitter = 0.0;        // each capture time moves by up to this many seconds either way
    double worker_time = 0.02;  // seconds the worker takes for one pair (it then takes the newest)
    double refresh_hz = 60.0;   // 0: the display's refresh is unknown
    bool swap_waits = true;     // a show waits for the refresh (else it is on screen when done)
    // Gives multi - 1 flow steps per pair: 2 yields one at 0.5, 4 yields 0.25, 0.5 and 0.75.
    int multi = 2;
    double held_up_at = 0.0;    // seconds into the run: one show takes held_up_for longer
    double held_up_for = 0.0;
    // Used twice: announced to the scheduler as the expected warp time, and spent on the clock
    // when a generated frame is made, so forecast and cost agree.
    double warp_time = 0.004;
    double stage_time = 0.002;
    double seconds = 6.0;
    bool generate_above_45 = false;
};

// GoogleTest prints a failing parameter through this operator, which it finds because it stands in
// the same namespace as Scenario.
std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

struct Result {
    double put_at;
    AIResult result;
};

// The worker: one pair at a time, always the newest two captured frames once it is free.
std::vector<Result> simulate_worker(const Scenario& s, const std::vector<double>& captured) {
    std::vector<Result> results;
    auto image = std::make_shared<const cv::Mat>(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    double free_at = START;
    // Also the index of the first frame not yet seen. Starting at 1 makes frames 0 and 1 the first
    // possible pair; with fewer than two captures the loop does not run.
    size_t done = 1;  // frames (by count) the worker has seen; a pair needs two
    while (done < captured.size()) {
        // A free worker waits for an unseen frame; a busy one starts when it finishes and jumps to
        // the newest capture. At 30 fps with 0.12 s per pair, it takes frames 1 and 2 at 100.043,
        // is free at 100.163, and then takes frames 4 and 5. Frame 3 gets no upscale.
        const double start = std::max(free_at, captured[done]);
        size_t newest = done;
        while (newest + 1 < captured.size() && captured[newest + 1] <= start) ++newest;
        AIResult r;
        // Frame ids count from 1 while the vector counts from 0, so index 4 is frame 5. The loop
        // that feeds the scheduler uses the same rule.
        r.pair_id = int64_t(newest) + 1;
        r.older_id = r.pair_id - 1;
        r.upscaled0 = image;
        r.upscaled1 = image;
        for (int k = 1; k < s.multi; ++k) r.steps.push_back(FlowStep{double(k) / double(s.multi), {}, {}, {}});
        free_at = start + s.worker_time;
        r.put_at = free_at;
        results.push_back(Result{free_at, std::move(r)});
        // Moves past the newest frame used, so each round consumes at least one capture and the
        // loop ends.
        done = newest + 1;
    }
    return results;
}

struct SimulatedRun {
    std::vector<TraceLine> trace;
    DisplayCounts counts;
    std::vector<double> holds;  // capture to screen of each real frame
    RefreshTiming timing;
};

// The display loop's executor, on the fake clock.
SimulatedRun simulate(const Scenario& s) {
    FakeClock clock(START);
    DisplayScheduler scheduler(clock, DisplaySchedulerSettings{s.generate_above_45, 0.002});
    // A fixed seed gives the same jitter on each call, so the two parameterised tests examine the
    // same run of a scenario.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-s.jitter, s.jitter);
    const double interval = 1.0 / s.game_fps;
    // Captures are kept at least 1 ms apart, because both feeding loops rely on ascending times.
    // Jitter is added to an even grid and does not build up: the tenth frame is off by its own
    // jitter, not by the sum of ten.
    std::vector<double> captured;
    for (double t = START + 0.01; t < START + s.seconds; t += interval)
        captured.push_back(std::max(captured.empty() ? START : captured.back() + 0.001, t + jitter(random)));
    std::vector<Result> results = simulate_worker(s, captured);

    SimulatedRun run;
    RefreshTiming timing;
    // Refreshes fall at phase + n * period. The phase lies 1.23 ms after START, so the refresh
    // grid does not coincide with the start of the run.
    if (s.refresh_hz > 0.0) timing = RefreshTiming{1.0 / s.refresh_hz, START + 0.00123, s.swap_waits, 0.0015};
    else timing.swap_seconds = 0.0015;
    run.timing = timing;
    // A frame counts as overwritten once eight or more newer ones exist. If twelve are waiting
    // after a stall, the first four are reported lost and the other eight are handed over.
    const size_t ring = 8;
    size_t next_frame = 0;
    size_t next_result = 0;
    bool held_up = false;
    // Shows what was staged so that it reaches the screen at `target`; returns when it did.
    auto present = [&](double target) {
        // Waits until the moment a show must begin to meet its target; if that has already passed,
        // the clock stays where it is and does not run backwards.
        clock.t = std::max(clock.t, show_start_for(timing, target));
        // The flag limits the stall to the first show that begins at or after held_up_at.
        if (!held_up && s.held_up_for > 0.0 && clock.t >= START + s.held_up_at) {
            held_up = true;
            clock.t += s.held_up_for;
        }
        // A waiting swap ends on the next refresh: 4.3 periods after the phase becomes 5. The
        // small addition sends a swap that begins exactly on a refresh to the following one.
        if (timing.swap_waits && timing.period > 0.0)
            clock.t = timing.phase + std::ceil((clock.t - timing.phase) / timing.period + 1e-9) * timing.period;
        else clock.t += timing.swap_seconds;
        return clock.t;
    };
    while (clock.t < START + s.seconds) {
        // Read once per pass, so the frames, the results and the decision all refer to the same
        // moment.
        const double now = clock.t;
        // Frames go in before results. A result is finished after its newer frame was captured, so
        // the scheduler has already been told of that frame when the result arrives.
        for (; next_frame < captured.size() && captured[next_frame] <= now; ++next_frame) {
            const int64_t fid = int64_t(next_frame) + 1;
            size_t newest = next_frame;
            while (newest + 1 < captured.size() && captured[newest + 1] <= now) ++newest;
            if (newest - next_frame >= ring) scheduler.ingest_lost(fid);  // overwritten in the ring
            else scheduler.ingest_frame(fid, std::make_shared<const cv::Mat>(4, 4, CV_8UC3), captured[next_frame]);
        }
        for (; next_result < results.size() && results[next_result].put_at <= now; ++next_result) {
            // pair_id is the id of the pair's newer frame, and index id - 1 holds its capture
            // time, from which the result's delay can be told.
            const int64_t id = results[next_result].result.pair_id;
            scheduler.ingest_result(results[next_result].result, now, captured[size_t(id - 1)]);
        }
        scheduler.set_conditions(DisplayConditions{true, s.multi, s.warp_time});
        DisplayAction action = scheduler.next(now, timing);
        // A drop does not end the pass and costs no time; the scheduler is asked again until it
        // answers with something else.
        for (; action.step == DisplayStep::Drop; action = scheduler.next(now, timing))
            run.trace.push_back(TraceLine{"drop", 0.0, 0.0, action.content, 0.0});
        switch (action.step) {
        case DisplayStep::Drop:
            break;
        case DisplayStep::Sleep: {
            // Wakes at the earliest of the scheduler's own time, 20 ms, the next capture and the
            // next result, so fresh input is not slept through. The floor of 10 microseconds keeps
            // the clock moving when the requested time is already past.
            double wake = std::min(action.at, now + 0.02);
            if (next_frame < captured.size()) wake = std::min(wake, captured[next_frame]);
            if (next_result < results.size()) wake = std::min(wake, results[next_result].put_at);
            clock.t = std::max(wake, now + 1e-5);
            break;
        }
        case DisplayStep::Skip:
            // The clock does not move here, so the next pass asks again at the same moment and
            // depends on the scheduler having gone past this frame.
            run.trace.push_back(TraceLine{"skip", 0.0, action.at, action.content, 0.0});
            break;
        case DisplayStep::ShowGenerated: {
            // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value
            // and this function returns one.
            EXPECT_NE(action.result, nullptr);
            EXPECT_NE(action.flow_step, nullptr);
            // The warp is paid for before the lateness check. A frame that misses latest_start has
            // cost that time, yet is neither staged nor presented; it is reported through late()
            // and traced as a skip.
            clock.t += s.warp_time;
            if (clock.t > action.latest_start) {
                scheduler.late(action);
                run.trace.push_back(TraceLine{"skip", 0.0, action.at, action.content, 0.0});
                break;
            }
            clock.t += s.stage_time;
            // Reported before the show, in the same order for generated and real frames.
            scheduler.staged(s.stage_time);
            const double presented = present(action.at);
            scheduler.shown(action, presented);
            run.trace.push_back(TraceLine{"gen", presented, action.at, action.content, 0.0});
            break;
        }
        case DisplayStep::ShowReal: {
            EXPECT_TRUE(action.frame != nullptr);
            // Real frames have no lateness check: once chosen they are shown, even after their due
            // time. Their trace line carries 0 as target and the capture time in the last field.
            clock.t += s.stage_time;
            scheduler.staged(s.stage_time);
            const double presented = present(action.at);
            scheduler.shown(action, presented);
            run.trace.push_back(TraceLine{action.upscaled ? "real" : "raw", presented, 0.0, action.content,
                                          action.captured_at});
            run.holds.push_back(presented - action.captured_at);
            break;
        }
        }
    }
    run.counts = scheduler.counts();
    return run;
}

int count(const std::vector<TraceLine>& trace, const std::string& kind) {
    return int(std::count_if(trace.begin(), trace.end(), [&](const TraceLine& l) { return l.kind == kind; }));
}

// Takes its argument by value because it sorts it. With an even count it returns the upper of the
// two middle values: 3 for 1, 2, 3, 4.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class SchedulerTrace : public ::testing::TestWithParam<Scenario> {};

TEST_P(SchedulerTrace, KeepsTheDisplayOrder) {
    const Scenario& s = GetParam();
    const SimulatedRun run = simulate(s);
    const test::DisplayOrder order = test::check_display_order(run.trace);

    // The counts say what the trace shows.
    EXPECT_EQ(run.counts.real, order.real);
    EXPECT_EQ(run.counts.not_upscaled, order.raw);
    EXPECT_EQ(run.counts.generated, order.generated);
    EXPECT_EQ(run.counts.skipped, order.skipped);
    EXPECT_EQ(run.counts.dropped, count(run.trace, "drop"));
    // Every frame the game made up to the last one shown is accounted for: shown or dropped.
    ASSERT_GT(order.real, 0);
    // For real frames the content is the frame id. If the last one shown is 170, then frames shown
    // plus drops with a lower id must make 170; drops after it are left out, because nothing shown
    // follows them.
    const auto last_real = std::find_if(run.trace.rbegin(), run.trace.rend(),
                                        [](const TraceLine& l) { return l.kind == "real" || l.kind == "raw"; });
    const auto drops_before = std::count_if(run.trace.begin(), run.trace.end(), [&](const TraceLine& l) {
        return l.kind == "drop" && l.content < last_real->content;
    });
    EXPECT_EQ(int64_t(last_real->content), run.counts.real + drops_before);

    const double interval = 1.0 / s.game_fps;
    // Half a second is left out for the start and the end. At 30 fps over 6 s the bound is 5.5 *
    // 30 * 0.85 = 140.25, so at least 141 real frames must appear.
    const double seconds_shown = s.seconds - 0.5;
    EXPECT_GE(double(order.real), seconds_shown * s.game_fps * 0.85) << "real frames kept up with the game";
    // Real frames follow the game's rhythm.
    EXPECT_NEAR(order.median_real_gap(), interval, s.refresh_hz > 0.0 ? 1.0 / s.refresh_hz + 1e-6 : 0.25 * interval);
    // Latency: the worker's time plus the generated span, within the longest hold and a refresh.
    const double hold = median(run.holds);
    // Allows two refreshes on top of the longest hold. An unknown refresh, given as 0, counts as
    // 60 Hz, which makes the allowance 33 ms.
    EXPECT_LT(hold, HoldEstimator::MAX_HOLD + 2.0 / std::max(s.refresh_hz, 60.0)) << "median capture to screen";
    // The worker's time is capped at MAX_HOLD first, because a slower worker cannot make frames
    // wait longer than that.
    EXPECT_GE(hold, std::min(s.worker_time, HoldEstimator::MAX_HOLD) * 0.9) << "frames wait for their upscale";

    for (const TraceLine& line : run.trace) {
        if (line.kind != "gen" && line.kind != "skip") continue;
        if (run.timing.period > 0.0) {
            // The target's distance from the phase in periods must be a whole number, which places
            // it on a refresh.
            const double index = (line.target - run.timing.phase) / run.timing.period;
            EXPECT_NEAR(index, std::round(index), 1e-6) << line.kind << " meant for " << line.target << ", not a refresh";
        }
        if (line.kind == "gen") {
            EXPECT_GE(line.shown_at, line.target - 1e-9) << "on screen before its refresh";
        }
    }
}

TEST_P(SchedulerTrace, GeneratesWhereThereIsRoom) {
    const Scenario& s = GetParam();
    const SimulatedRun run = simulate(s);
    const test::DisplayOrder order = test::check_display_order(run.trace);
    // Generation needs a game of at most 45 fps and a worker that finishes within the longest
    // hold. Scenarios lacking either take the branch that expects no generated frames once the
    // start has passed.
    const bool room = s.game_fps <= 45.0 && s.worker_time < HoldEstimator::MAX_HOLD;
    if (!room) {
        // Once the pacer has learnt the game's rate from the real frames shown while the hold
        // settles, or with a worker whose results always come after their frame was shown.
        int real = 0;
        for (const TraceLine& line : run.trace) {
            real += line.kind == "real" || line.kind == "raw" ? 1 : 0;
            if (real > 20) {
                EXPECT_NE(line.kind, "gen") << "a generated frame at " << line.content;
            }
        }
        return;
    }
    const int pairs = order.real - 1;
    // With the worker slower than the game, only the pairs it estimated get generated frames.
    const bool worker_keeps_up = s.worker_time < 1.0 / s.game_fps;
    // Counts the whole refreshes that fit into one game interval: 60 / 30 gives 2, 144 / 30 gives
    // 4 from 4.8. The small addition keeps an exact ratio from being floored one too low.
    const int refreshes_between = s.refresh_hz > 0.0 ? int(std::floor(s.refresh_hz / s.game_fps + 1e-9)) : s.multi;
    // One of those refreshes belongs to the real frame. At 60 Hz a multiplier of 4 still leaves
    // min(4, 2) - 1 = 1 generated frame per pair, while at 144 Hz it leaves 3.
    const int per_pair = std::min(s.multi, refreshes_between) - 1;
    if (per_pair <= 0) {
        EXPECT_EQ(order.generated, 0) << "no refresh between two real frames";
        return;
    }
    if (worker_keeps_up) {
        EXPECT_GE(double(order.generated), 0.8 * pairs * per_pair) << "generated frames on most pairs";
        EXPECT_GE(order.pairs_with_generated.size(), size_t(0.8 * pairs));
    } else {
        EXPECT_GT(order.generated, 0);
        // A worker slower than the game skips at least one frame between its pairs, so two
        // neighbouring pairs cannot both have generated frames.
        for (size_t i = 1; i < order.pairs_with_generated.size(); ++i)
            EXPECT_GE(order.pairs_with_generated[i] - order.pairs_with_generated[i - 1], 2)
                << "a pair the worker never estimated";
    }
    // Never more generated frames between two real frames than the multiplier allows.
    int since_real = 0;
    for (const TraceLine& line : run.trace) {
        if (line.kind == "gen") {
            EXPECT_LE(++since_real, s.multi - 1);
        }
        if (line.kind == "real" || line.kind == "raw") since_real = 0;
    }
}

// Fields not named keep the defaults of Scenario, so the first entry is 30 fps at 60 Hz with
// multiplier 2. Designated initialisers must follow the order in which the fields are declared.
// The long stall of 0.4 s spans about twelve frames, more than the ring holds; the brief one of
// 0.09 s spans about three.
const Scenario SCENARIOS[] = {
    {.name = "Steady30At60"},
    {.name = "Jitter3ms", .jitter = 0.003},
    {.name = "Jitter8msAt75", .jitter = 0.008, .refresh_hz = 75.0},
    {.name = "SlowWorker", .worker_time = 0.12},
    {.name = "WorkerSlowerThanTheLongestHold", .worker_time = 0.25},
    {.name = "DisplayHeldUp", .held_up_at = 2.0, .held_up_for = 0.4},
    {.name = "DisplayHeldUpBriefly", .held_up_at = 2.0, .held_up_for = 0.09},
    {.name = "Refresh75", .refresh_hz = 75.0},
    {.name = "Refresh144", .refresh_hz = 144.0},
    {.name = "Refresh144NoWait", .refresh_hz = 144.0, .swap_waits = false},
    {.name = "RefreshUnknown", .refresh_hz = 0.0},
    {.name = "Times3At144", .refresh_hz = 144.0, .multi = 3},
    {.name = "Times4At144", .refresh_hz = 144.0, .multi = 4},
    {.name = "Times4At60", .multi = 4},
    {.name = "Times3RefreshUnknown", .refresh_hz = 0.0, .multi = 3},
    {.name = "Game24At60", .game_fps = 24.0},
    {.name = "Game60TooFastToGenerate", .game_fps = 60.0, .refresh_hz = 144.0},
};

// The scenario's name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Traces, SchedulerTrace, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(SchedulerHold, GrowsAtOnceAndShrinksSlowly) {
    HoldEstimator hold(14.0);
    // Generation is off, and warp and stage times are 0, so the hold wanted is the result delay
    // plus HOLD_MARGIN alone.
    const HoldInputs inputs{false, 1.0 / 30.0, 2, 0.0, 0.0};
    EXPECT_EQ(hold.hold(), 0.0);
    hold.real_shown(10.0, inputs);
    EXPECT_EQ(hold.hold(), 0.0) << "no result yet: frames are not held";
    hold.result_taken(10.0, 0.05);
    hold.real_shown(10.01, inputs);
    EXPECT_NEAR(hold.hold(), 0.05 + HoldEstimator::HOLD_MARGIN, 1e-12) << "grows at once";
    // Forty short delays displace the single long one, bringing the wanted hold down to 0.01 plus
    // the margin.
    for (int i = 0; i < 40; ++i) hold.result_taken(10.02, 0.01);
    hold.real_shown(10.03, inputs);
    // The excess is 0.04, so one shown frame takes off the larger of HOLD_EASE and 0.004. The
    // margin is part of both holds and cancels out.
    const double excess = 0.05 - 0.01;
    EXPECT_NEAR(hold.hold(), 0.05 + HoldEstimator::HOLD_MARGIN - std::max(HoldEstimator::HOLD_EASE, 0.1 * excess), 1e-12)
        << "shrinks by a share of the excess";
    // The last result came at 10.02, so this frame is shown more than WORKER_SILENT after it.
    hold.real_shown(10.03 + HoldEstimator::WORKER_SILENT + 0.01, inputs);
    EXPECT_LT(hold.hold(), 0.05) << "a silent worker lets the hold shrink towards 0";
}

TEST(SchedulerHold, CoversTheGeneratedSpanTheWarpAndTheStageWithinItsLimits) {
    HoldEstimator hold(14.0);
    hold.result_taken(10.0, 0.02);
    // Three of four parts of the 0.04 s interval are generated span, 0.03 s. With the delay, warp
    // and stage times the hold is 0.02 + 0.03 + 0.005 + 0.003 = 0.058 plus the margin.
    hold.real_shown(10.0, HoldInputs{true, 0.04, 4, 0.005, 0.003});
    EXPECT_NEAR(hold.hold(), 0.02 + 0.04 * 3.0 / 4.0 + 0.005 + 0.003 + HoldEstimator::HOLD_MARGIN, 1e-12);
    HoldEstimator capped(14.0);
    capped.result_taken(10.0, 0.5);
    capped.real_shown(10.0, HoldInputs{false, 0.04, 2, 0.0, 0.0});
    EXPECT_NEAR(capped.hold(), HoldEstimator::MAX_HOLD, 1e-12);
    HoldEstimator fast(14.0);
    fast.result_taken(10.0, 0.5);
    // With 5 ms intervals the limit of 14 intervals gives 0.07 s. In the case before, it would be
    // 14 * 0.04 = 0.56 s, so MAX_HOLD applied there.
    fast.real_shown(10.0, HoldInputs{false, 0.005, 2, 0.0, 0.0});
    EXPECT_NEAR(fast.hold(), 14.0 * 0.005, 1e-12) << "at most MAX_PENDING - 2 intervals";
}

TEST(SchedulerSteps, WaitsForTheHoldThenShowsTheUpscaleAndDropsAResultForAFrameShown) {
    FakeClock clock(START);
    DisplayScheduler scheduler(clock);
    scheduler.set_conditions({});
    EXPECT_EQ(scheduler.next(START, {}).step, DisplayStep::Sleep) << "nothing waiting";
    auto frame = std::make_shared<const cv::Mat>(2, 2, CV_8UC3);
    scheduler.ingest_frame(1, frame, START);
    DisplayAction first = scheduler.next(START, {});
    ASSERT_EQ(first.step, DisplayStep::ShowReal) << "no hold before any result";
    EXPECT_FALSE(first.upscaled);
    EXPECT_EQ(first.frame, frame);
    scheduler.shown(first, START + 0.001);
    // A result for the frame already shown is late: never shown.
    AIResult late;
    late.pair_id = 1;
    late.upscaled1 = frame;
    scheduler.ingest_result(late, START + 0.01, START);
    scheduler.ingest_frame(2, frame, START + 0.033);
    AIResult result;
    result.pair_id = 2;
    result.older_id = 1;
    // A separate image, so comparing pointers below proves that the upscale was chosen and not the
    // captured frame.
    auto upscale = std::make_shared<const cv::Mat>(4, 4, CV_8UC3);
    result.upscaled1 = upscale;
    scheduler.ingest_result(result, START + 0.05, std::nullopt);
    DisplayAction second = scheduler.next(START + 0.05, {});
    ASSERT_EQ(second.step, DisplayStep::ShowReal);
    EXPECT_TRUE(second.upscaled);
    EXPECT_EQ(second.frame, upscale);
    scheduler.shown(second, START + 0.051);
    EXPECT_GT(scheduler.hold(), 0.0) << "the result's delay now holds frames";
    scheduler.ingest_frame(3, frame, START + 0.066);
    const DisplayAction third = scheduler.next(START + 0.067, {});
    EXPECT_EQ(third.step, DisplayStep::Sleep);
    // The wake time is capture time plus hold, minus the lead needed for drawing, so that the
    // finished frame is ready when its hold ends.
    EXPECT_NEAR(third.at, START + 0.066 + scheduler.hold() - scheduler.stage_lead(), 1e-9) << "drawn ahead of its hold";
    EXPECT_EQ(scheduler.counts().real, 2);
    // A frame shown without its upscale counts in both figures: the first of the two real frames
    // is also the one counted here.
    EXPECT_EQ(scheduler.counts().not_upscaled, 1);
}

TEST(SchedulerSteps, AFrameLostInTheRingDropsItAndEveryFrameStillWaitingInOrder) {
    FakeClock clock(START);
    DisplayScheduler scheduler(clock);
    scheduler.set_conditions({});
    auto frame = std::make_shared<const cv::Mat>(2, 2, CV_8UC3);
    scheduler.ingest_frame(1, frame, START);
    scheduler.ingest_frame(2, frame, START);
    scheduler.ingest_lost(3);
    scheduler.ingest_frame(4, frame, START);
    // Each call to next() hands out one drop, lowest id first, and counts it without any report
    // from the caller. Frames 1 and 2 go as well, although their images had arrived, because they
    // are older than the lost one.
    for (int64_t fid : {1, 2, 3}) {
        const DisplayAction a = scheduler.next(START, {});
        ASSERT_EQ(a.step, DisplayStep::Drop);
        EXPECT_EQ(a.fid, fid);
    }
    const DisplayAction a = scheduler.next(START, {});
    EXPECT_EQ(a.step, DisplayStep::ShowReal);
    EXPECT_EQ(a.fid, 4);
    EXPECT_EQ(scheduler.counts().dropped, 3);
}

TEST(SchedulerSteps, APausedRunGeneratesNothing) {
    FakeClock clock(START);
    DisplayScheduler scheduler(clock);
    // The two calls differ in the first field alone, which is therefore what switches
    // generating(); no frame has to be shown in between.
    scheduler.set_conditions(DisplayConditions{false, 2, 0.0});
    EXPECT_FALSE(scheduler.generating());
    scheduler.set_conditions(DisplayConditions{true, 2, 0.0});
    EXPECT_TRUE(scheduler.generating()) << "at the starting estimate of 30 fps";
}

}  // namespace
}  // namespace qex
