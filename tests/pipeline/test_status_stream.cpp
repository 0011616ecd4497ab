// SPDX-License-Identifier: GPL-3.0-or-later
// The status stream's lines: written, parsed back, malformed words tolerated; the reporter's
// periodic lines and its reaction to a reader that has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/status_stream.hpp"

namespace qex {
namespace {

// Checks the text form of a run's figures and the reporter that writes it periodically. The line
// tests call status_line, parse_status_line and figures_of directly, on well-formed and on
// malformed text. The reporter tests hand StatusReporter three callbacks (write a line, read the
// figures, hear that the reader has gone) and a period in seconds. A Sink shared between the test
// and the write callback collects the lines; the tests wait on conditions with a long limit and
// look at the results after stop().
TEST(StatusLine, StateAloneOrWithEveryFigureInTwoDecimals) {
    EXPECT_EQ(status_line("loading"), "state=loading");
    RunFigures f;
    f.game_fps = 29.996;
    f.distinct_fps = 60.0;
    f.upscale_ms = 12.345;
    f.flow_ms = 8.0;
    f.warp_ms = 1.5;
    f.latency_ms = 21.125;  // ties to even: 21.12
    f.hit_rate = 97.0;
    f.generating = true;
    f.generated = 1234567;
    EXPECT_EQ(status_line("running", f),
              "state=running input_fps=30.00 output_fps=60.00 upscale_ms=12.35 flow_ms=8.00 "
              "warp_ms=1.50 latency_ms=21.12 hit_rate=97.00 generating=1 generated=1234567");
}

TEST(StatusLine, ParsesBackWhatWasWritten) {
    RunFigures f;
    // These values are exact in binary and need at most two decimals, so the trip through text
    // loses nothing and exact comparison holds.
    f.game_fps = 30.5;
    f.distinct_fps = 55.25;
    f.warp_ms = 2.0;
    f.generating = false;
    f.generated = 42;
    const RunFigures back = figures_of(parse_status_line(status_line("running", f)));
    EXPECT_DOUBLE_EQ(back.game_fps, 30.5);
    EXPECT_DOUBLE_EQ(back.distinct_fps, 55.25);
    EXPECT_DOUBLE_EQ(back.warp_ms, 2.0);
    EXPECT_FALSE(back.generating);
    EXPECT_EQ(back.generated, 42);
}

TEST(StatusLine, MalformedWordsAreLeftOutOrReadAsZero) {
    // A word without "=" and one with an empty key are left out. A value must be a number to its
    // end: "12.5x" reads as 0, not 12.5. Spaces at either end and the missing figures do no harm.
    const auto words = parse_status_line("  state=running junk =x input_fps=abc output_fps=12.5x flow_ms=3 ");
    EXPECT_EQ(words.at("state"), "running");
    EXPECT_EQ(words.count("junk"), 0u);
    EXPECT_EQ(words.count(""), 0u);
    const RunFigures f = figures_of(words);
    EXPECT_EQ(f.game_fps, 0.0);
    EXPECT_EQ(f.distinct_fps, 0.0);
    EXPECT_EQ(f.flow_ms, 3.0);
    EXPECT_EQ(figures_of({}).hit_rate, 0.0);
}

// Collects written lines; can be told to refuse them (a reader that has gone).
struct Sink {
    // Guards lines, which the write callback fills while the test's wait reads them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool refuse = false;
    int gone_calls = 0;

    bool write(const std::string& line) {
        std::lock_guard<std::mutex> l(lock);
        // Refuses before storing or notifying, so lines stays empty.
        if (refuse) return false;
        lines.push_back(line);
        changed.notify_all();
        return true;
    }
    // Calls done with the lock held, so it may read lines directly but must not call write, which
    // would lock the same mutex again. The 20 seconds are only an upper limit; on timeout the
    // result is what done says then.
    template <class Done>
    bool wait(Done done) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(20), [&] { return done(); });
    }
};

TEST(StatusReporter, WritesRunningLinesWithTheFiguresReadEachTime) {
    Sink sink;
    std::atomic<int> reads{0};
    StatusReporter reporter([&](const std::string& l) { return sink.write(l); },
                            [&]() -> std::optional<RunFigures> {
                                if (++reads == 1) return std::nullopt;  // nothing shown yet
                                RunFigures f;
                                // The figure carries the number of the read. Read 1 gave nothing,
                                // so the first running line shows 2 and the next 3, which is the i
                                // + 1 checked below.
                                f.distinct_fps = reads;
                                return f;
                            },
                            [&] { ++sink.gone_calls; }, 0.01);
    reporter.start();
    // Three lines are one "starting" and two "running"; more may arrive before stop, and only the
    // first three are checked.
    ASSERT_TRUE(sink.wait([&] { return sink.lines.size() >= 3; }));
    reporter.stop();
    std::lock_guard<std::mutex> l(sink.lock);
    EXPECT_EQ(sink.lines[0], "state=starting");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(parse_status_line(sink.lines[i])["state"], "running") << sink.lines[i];
        EXPECT_EQ(figures_of(parse_status_line(sink.lines[i])).distinct_fps, double(i + 1)) << sink.lines[i];
    }
    EXPECT_EQ(sink.gone_calls, 0);
}

TEST(StatusReporter, AReaderThatHasGoneIsReportedAtEveryPeriodAndNothingMoreIsWritten) {
    Sink sink;
    sink.refuse = true;
    std::atomic<int> gone{0};
    std::atomic<int> reads{0};
    std::mutex m;
    std::condition_variable cv;
    StatusReporter reporter([&](const std::string& l) { return sink.write(l); },
                            [&]() -> std::optional<RunFigures> {
                                ++reads;
                                return RunFigures{};
                            },
                            [&] {
                                // Counting under the mutex keeps the notification from falling
                                // between the waiter's check of gone and its going to sleep.
                                std::lock_guard<std::mutex> l(m);
                                ++gone;
                                cv.notify_all();
                            },
                            0.01);
    reporter.start();
    {
        // Told again and again: a run that starts after the reader went still hears of it.
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return gone.load() >= 3; }));
    }
    reporter.stop();
    // At least three periods have passed, but only the first read figures: once its line was
    // refused, later periods went straight to the gone callback.
    EXPECT_EQ(reads.load(), 1) << "figures are read only for lines that can be written";
    EXPECT_TRUE(sink.lines.empty());
}

TEST(StatusReporter, StopReturnsWithoutWaitingForTheNextPeriod) {
    Sink sink;
    StatusReporter reporter([&](const std::string& l) { return sink.write(l); },
                            []() -> std::optional<RunFigures> { return RunFigures{}; },
                            nullptr, 3600.0);
    reporter.start();
    reporter.stop();  // an hour-long period: a stop that waited for it would time the test out
    // Starting writes nothing by itself and neither does stopping: the first line is due only
    // after a full period.
    EXPECT_TRUE(sink.lines.empty());
}

}  // namespace
}  // namespace qex
