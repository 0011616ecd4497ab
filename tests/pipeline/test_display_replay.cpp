// SPDX-License-Identifier: GPL-3.0-or-later
// Recorded display loops replayed through the display scheduler: each file holds, pass by pass,
// what a real qex run's display loop was given (the time, the frames and results it took, the
// refresh timing, the worker's multiplier and warp time, how long drawing took, when frames
// reached the screen) and what it decided. The scheduler, given the same inputs, must decide the
// same, to the same refresh. The runs were recorded before the decisions moved into the
// scheduler, so this shows they did not change on the way.
//
// Lines of a recording (times in pipeline-clock seconds):
//   P now                                      a pass of the loop begins
//   F fid captured_at | L fid                  a frame taken from the ring | one already gone
//   R pair older put_at up0 up1 src n t...     a result (src: its frame's capture time, -1 unknown)
//   C enabled multiplier warp generating       the conditions of the pass
//   T period phase swap_waits swap_seconds     the refresh timing read
//   D fid                                      decided: frame not shown
//   I | Z stage_at                             decided: nothing waiting | wait to draw the real frame
//   K target content                           decided: generated frame skipped
//   Q seconds                                  a frame was drawn into the window in this long
//   J target content now                       a generated frame warped, then found late at now
//   G target content now presented             a generated frame shown
//   S fid due upscaled presented multiplier warp  a real frame shown
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/display_scheduler.hpp"
#include "tests/pipeline/fake_clock.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeClock;

struct ReplayFigures {
    int passes = 0;
    int real = 0;
    int generated = 0;
    int skipped = 0;
    int dropped = 0;
};

// Replays one recording; every decision that differs fails the test with its line number.
ReplayFigures replay(const fs::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    FakeClock clock(0.0);
    DisplayScheduler scheduler(clock);
    ReplayFigures figures;
    double now = 0.0;
    RefreshTiming timing;
    DisplayConditions conditions;
    std::optional<DisplayAction> action;  // decided in this pass, not yet matched
    double staged = 0.0;
    auto image = std::make_shared<const cv::Mat>(2, 2, CV_8UC3);
    // The scheduler's next decision of the pass (after the frames and results of the pass).
    auto decide = [&]() -> DisplayAction& {
        if (!action) action = scheduler.next(now, timing);
        return *action;
    };
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        std::istringstream words(text);
        std::string kind;
        words >> kind;
        SCOPED_TRACE(path.filename().string() + ":" + std::to_string(number) + " " + text);
        if (kind == "P") {
            words >> now;
            clock.t = now;
            action.reset();
            ++figures.passes;
        } else if (kind == "F") {
            int64_t fid = 0;
            double at = 0.0;
            words >> fid >> at;
            scheduler.ingest_frame(fid, image, at);
        } else if (kind == "L") {
            int64_t fid = 0;
            words >> fid;
            scheduler.ingest_lost(fid);
        } else if (kind == "R") {
            AIResult r;
            int up0 = 0, up1 = 0;
            double src = 0.0;
            size_t n = 0;
            words >> r.pair_id >> r.older_id >> r.put_at >> up0 >> up1 >> src >> n;
            if (up0) r.upscaled0 = image;
            if (up1) r.upscaled1 = std::make_shared<const cv::Mat>(2, 2, CV_8UC3);
            for (size_t i = 0; i < n; ++i) {
                FlowStep step;
                words >> step.t;
                r.steps.push_back(step);
            }
            scheduler.ingest_result(std::move(r), now, src >= 0.0 ? std::optional<double>(src) : std::nullopt);
        } else if (kind == "C") {
            int enabled = 0, generating = 0;
            words >> enabled >> conditions.multiplier >> conditions.expected_warp >> generating;
            conditions.generation_enabled = enabled != 0;
            scheduler.set_conditions(conditions);
            EXPECT_EQ(scheduler.generating(), generating != 0);
        } else if (kind == "T") {
            int waits = 0;
            words >> timing.period >> timing.phase >> waits >> timing.swap_seconds;
            timing.swap_waits = waits != 0;
        } else if (kind == "D") {
            int64_t fid = 0;
            words >> fid;
            const DisplayAction& a = decide();
            EXPECT_EQ(a.step, DisplayStep::Drop);
            EXPECT_EQ(a.fid, fid);
            action.reset();  // a drop does not end the pass
            ++figures.dropped;
        } else if (kind == "I") {
            EXPECT_EQ(decide().step, DisplayStep::Sleep);
        } else if (kind == "Z") {
            double at = 0.0;
            words >> at;
            const DisplayAction& a = decide();
            EXPECT_EQ(a.step, DisplayStep::Sleep);
            EXPECT_NEAR(a.at, at, 1e-9);
        } else if (kind == "K" || kind == "J" || kind == "G") {
            double target = 0.0, content = 0.0, late_now = 0.0, presented = 0.0;
            words >> target >> content >> late_now >> presented;
            const DisplayAction& a = decide();
            EXPECT_NEAR(a.at, target, 1e-9);
            EXPECT_NEAR(a.content, content, 1e-9);
            if (kind == "K") {
                EXPECT_EQ(a.step, DisplayStep::Skip);
                ++figures.skipped;
                continue;
            }
            EXPECT_EQ(a.step, DisplayStep::ShowGenerated);
            if (a.step != DisplayStep::ShowGenerated) continue;
            EXPECT_EQ(late_now > a.latest_start, kind == "J") << "late at " << late_now << ", latest start "
                                                              << a.latest_start;
            if (kind == "J") {
                scheduler.late(a);
                ++figures.skipped;
            } else {
                clock.t = presented;
                scheduler.staged(staged);
                scheduler.shown(a, presented);
                ++figures.generated;
            }
        } else if (kind == "Q") {
            words >> staged;
        } else if (kind == "S") {
            int64_t fid = 0;
            double due = 0.0, presented = 0.0, warp = 0.0;
            int upscaled = 0, multiplier = 2;
            words >> fid >> due >> upscaled >> presented >> multiplier >> warp;
            const DisplayAction& a = decide();
            EXPECT_EQ(a.step, DisplayStep::ShowReal);
            EXPECT_EQ(a.fid, fid);
            EXPECT_NEAR(a.at, due, 1e-9);
            EXPECT_EQ(a.upscaled, upscaled != 0);
            if (a.step != DisplayStep::ShowReal) continue;
            // The hold that follows uses the worker's figures read after the show.
            scheduler.set_conditions(DisplayConditions{conditions.generation_enabled, multiplier, warp});
            clock.t = presented;
            scheduler.staged(staged);
            scheduler.shown(a, presented);
            ++figures.real;
        }
        if (::testing::Test::HasFailure()) break;  // one divergence makes every later line differ
    }
    const DisplayCounts counts = scheduler.counts();
    EXPECT_EQ(counts.real, figures.real);
    EXPECT_EQ(counts.generated, figures.generated);
    EXPECT_EQ(counts.skipped, figures.skipped);
    EXPECT_EQ(counts.dropped, figures.dropped);
    return figures;
}

class DisplayReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(DisplayReplay, TheSchedulerDecidesWhatTheRecordedLoopDecided) {
    const ReplayFigures f = replay(fs::path(QEX_DISPLAY_REPLAYS) / GetParam());
    std::cout << GetParam() << ": " << f.passes << " passes, " << f.real << " real, " << f.generated
              << " generated, " << f.skipped << " skipped, " << f.dropped << " dropped\n";
    EXPECT_GT(f.real, 50) << "the recording holds a run";
}

INSTANTIATE_TEST_SUITE_P(Recorded, DisplayReplay,
                         ::testing::Values("windowed_30fps.log", "slow_worker.log", "times3.log"));

}  // namespace
}  // namespace qex
