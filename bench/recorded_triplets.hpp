// SPDX-License-Identifier: GPL-3.0-or-later
// The picture tools' input: frame triplets (k, k + 1, k + 2) of one recorded session, read from a
// directory of tNNN_0.png, tNNN_1.png, tNNN_2.png in name order. The directory's parent names the
// title. A triplet with a file that cannot be read is skipped, with a line on stderr.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/png_file.hpp"

namespace qex::bench {

struct RecordedTriplet {
    std::string source;  // the title
    cv::Mat f0, f1, f2;  // the game pair is f0 and f2; f1 is the true frame between them
};

// At most `max_count` triplets of `dir` (all when max_count <= 0).
inline std::vector<RecordedTriplet> read_recorded_triplets(const std::filesystem::path& dir, int max_count) {
    std::vector<std::string> stems;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 6 && name.substr(name.size() - 6) == "_0.png") stems.push_back(name.substr(0, name.size() - 6));
    }
    std::sort(stems.begin(), stems.end());
    const std::string source = std::filesystem::absolute(dir).parent_path().filename().string();
    std::vector<RecordedTriplet> out;
    for (const std::string& s : stems) {
        if (max_count > 0 && int(out.size()) >= max_count) break;
        try {
            out.push_back(RecordedTriplet{source, read_png((dir / (s + "_0.png")).string()),
                                          read_png((dir / (s + "_1.png")).string()),
                                          read_png((dir / (s + "_2.png")).string())});
        } catch (const PngError& e) {
            std::fprintf(stderr, "skipped: %s\n", e.what());
        }
    }
    return out;
}

}  // namespace qex::bench
