// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers for driving the real qex program: a private X server with the test game on it,
// qex started against it, its closing report read back, and pictures of the screen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/display_order.hpp"
#include "tests/support/test_game.hpp"
#include "tests/support/xvfb.hpp"

namespace qex::test {

using Seconds = ChildProcess::Seconds;

// The value printed after `label` in the closing report, or nothing.
inline std::optional<std::string> report_value(const std::string& output, const std::string& label) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  " + label, 0) == 0 && line.size() > 20) return line.substr(20);
    return std::nullopt;
}

inline double report_number(const std::string& output, const std::string& label) {
    auto value = report_value(output, label);
    EXPECT_TRUE(value.has_value()) << "no \"" << label << "\" line in:\n" << output;
    return value ? std::stod(*value) : -1.0;
}

// qex started with `arguments` (searched next to the tests) and the given environment.
inline std::unique_ptr<ChildProcess> start_qex(const std::vector<std::string>& arguments,
                                               const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{bin_program("qex")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(argv, env);
}

// A copy of the program's directory (qex, its libraries, its models/) in a folder of its own
// whose models/ the test controls.
class ProgramCopy {
public:
    ProgramCopy()
        : _dir(std::filesystem::temp_directory_path() /
               ("qex_copy_" + std::to_string(getpid()) + "_" + std::to_string(++_count))) {
        namespace fs = std::filesystem;
        const fs::path bin = fs::path(bin_program("qex")).parent_path();
        fs::create_directories(_dir / "models");
        for (const char* file : {"qex", "libonnxruntime.so.1", "libqex_turbo_core.so"})
            if (fs::exists(bin / file)) fs::copy_file(bin / file, _dir / file);
        for (const auto& model : fs::directory_iterator(bin / "models"))
            fs::copy_file(model.path(), _dir / "models" / model.path().filename());
    }
    ~ProgramCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    std::filesystem::path models() const { return _dir / "models"; }
    std::string program() const { return (_dir / "qex").string(); }

private:
    std::filesystem::path _dir;
    static inline int _count = 0;
};

// The root window of `server` as a BGR image.
cv::Mat screenshot(const XvfbServer& server);

// Saves the screen of `server` as a PNG under the build's screenshot directory; returns its path.
std::string save_screenshot(const XvfbServer& server, const std::string& name);

// Pixels of `region` within `tolerance` of `bgr` in every channel.
int count_near(const cv::Mat& region, cv::Vec3b bgr, int tolerance = 40);

// One line of a display trace (see pipeline/display_trace.hpp).

// What a display trace holds so far, read while the run goes on (its last line may be cut).
struct TraceSoFar {
    int real = 0;                  // real frames shown (raw or upscaled)
    int generated = 0;             // generated frames shown
    int pairs_with_generated = 0;  // real frames that follow generated ones
};

TraceSoFar trace_so_far(const std::string& path);

// A private X server with the test game at `game_fps` covering its top-left corner.
class GameDesktop {
public:
    GameDesktop(int screen_w, int screen_h, int game_fps, int game_w, int game_h)
        : server(screen_w, screen_h),
          game(server, {"--fps", std::to_string(game_fps), "--width", std::to_string(game_w),
                        "--height", std::to_string(game_h)}) {}

    XvfbServer server;
    TestGame game;
};

}  // namespace qex::test
