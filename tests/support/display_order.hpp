// SPDX-License-Identifier: GPL-3.0-or-later
// The display trace as a test reads it (see pipeline/display_trace.hpp for its lines), and the
// display order it must show: used on the traces of real runs and on the display scheduler's
// decisions on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qex::test {

struct TraceLine {
    std::string kind;  // raw, real, gen, skip, drop
    double shown_at = 0.0;
    double target = 0.0;       // gen and skip
    double content = 0.0;
    double captured_at = 0.0;  // raw and real
};

inline TraceLine parse_trace_line(const std::string& text) {
    std::istringstream words(text);
    TraceLine line;
    double show_seconds = 0.0;
    words >> line.kind;
    if (line.kind == "gen") words >> line.shown_at >> line.target >> line.content >> show_seconds;
    else if (line.kind == "skip") words >> line.target >> line.content;
    else if (line.kind == "drop") words >> line.content;
    else words >> line.shown_at >> line.content >> line.captured_at >> show_seconds;
    return line;
}

inline std::vector<TraceLine> read_trace(const std::string& path) {
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) lines.push_back(parse_trace_line(text));
    return lines;
}

// What a display trace says about the order of what was shown.
struct DisplayOrder {
    int real = 0;       // real frames (upscaled or as captured)
    int raw = 0;        // of them shown as captured
    int generated = 0;  // generated frames shown
    int skipped = 0;    // generated frames dropped as too late
    std::vector<double> real_gaps;
    std::vector<double> generated_offsets;      // |shown - target| of each generated frame, seconds
    std::vector<int64_t> pairs_with_generated;  // frame ids N whose pair (N - 1, N) got generated frames

    static double quantile(std::vector<double> values, double q) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[size_t(q * double(values.size() - 1))];
    }
    double median_real_gap() const { return quantile(real_gaps, 0.5); }
};

// Checks the display order of a trace and counts what it holds:
//  - every accepted frame is shown once as a real frame, in capture order (frame ids go up by
//    exactly one, counting frames the display reports it could not show), so no picture is shown
//    twice as a real frame;
//  - content time strictly increases over everything shown, and so does the time of showing;
//  - a generated frame lies between its two neighbouring real frames in content (the pair
//    N - 1, N) and in time (its target too); how near its target it was shown is collected.
inline DisplayOrder check_display_order(const std::vector<TraceLine>& lines) {
    DisplayOrder order;
    const TraceLine* previous = nullptr;
    const TraceLine* previous_real = nullptr;
    std::vector<const TraceLine*> generated_since_real;
    double next_real_content = 0.0;
    for (const TraceLine& line : lines) {
        if (line.kind == "skip") {
            ++order.skipped;
            continue;
        }
        if (line.kind == "drop") {
            if (next_real_content != 0.0) {
                EXPECT_EQ(line.content, next_real_content) << "dropped " << line.content;
            }
            next_real_content = line.content + 1;
            continue;
        }
        if (previous) {
            EXPECT_GT(line.content, previous->content) << "content went back or repeated at " << line.content;
            EXPECT_GT(line.shown_at, previous->shown_at) << "at " << line.content;
        }
        if (line.kind == "gen") {
            ++order.generated;
            EXPECT_TRUE(previous_real != nullptr) << "a generated frame before any real frame";
            if (previous_real) {
                EXPECT_GT(line.content, previous_real->content);
                EXPECT_LT(line.content, previous_real->content + 1) << "a generated frame of pair "
                                                                    << previous_real->content << ", "
                                                                    << previous_real->content + 1;
                EXPECT_GT(line.target, previous_real->shown_at);
            }
            generated_since_real.push_back(&line);
        } else {
            EXPECT_TRUE(line.kind == "real" || line.kind == "raw") << line.kind;
            ++order.real;
            order.raw += line.kind == "raw" ? 1 : 0;
            if (next_real_content != 0.0) {
                EXPECT_EQ(line.content, next_real_content) << "a frame was skipped or repeated";
            }
            next_real_content = line.content + 1;
            if (previous_real) order.real_gaps.push_back(line.shown_at - previous_real->shown_at);
            for (const TraceLine* g : generated_since_real) {
                EXPECT_LT(g->target, line.shown_at) << "generated " << g->content;
                // How near its target it was shown depends on the machine's load (a descheduled
                // display thread shows late): a figure to print, not to assert.
                order.generated_offsets.push_back(std::abs(g->shown_at - g->target));
            }
            // The pair is the one the generated frames lie in: real frame N - 1 to N, where N
            // may have been dropped since and this real frame is a later one.
            if (!generated_since_real.empty())
                order.pairs_with_generated.push_back(int64_t(std::floor(generated_since_real.front()->content)) + 1);
            generated_since_real.clear();
            previous_real = &line;
        }
        previous = &line;
    }
    return order;
}

}  // namespace qex::test
