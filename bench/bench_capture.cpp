// SPDX-License-Identifier: GPL-3.0-or-later
// qex_bench_capture: what capture costs and how many frames it accepts, on a private X server
// with the test game: the capturer and the capture loop (real duplicate filter, real ring) run
// for a while and the accepted frames per second and the CPU time of the whole process (the
// two capture threads; the main thread only sleeps) are printed. It asserts nothing.
//
//   qex_bench_capture [--seconds S] [--screen WxH] [--game WxH] [--fps N] [--window]
//
// --window captures the game's window alone (qex --window-id), otherwise the whole desktop.
// A 64x64 game on a 1920x1080 screen is motion over 0.2 % of the screen.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "core/turbo_core.hpp"
#include "pipeline/capture_loop.hpp"
#include "pipeline/ring_buffer.hpp"
#include "platform/desktop_capture.hpp"
#include "tests/support/test_game.hpp"
#include "tests/support/xvfb.hpp"

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

bool size_of(const char* text, int& w, int& h) { return std::sscanf(text, "%dx%d", &w, &h) == 2; }

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    int screen_w = 1920, screen_h = 1080, game_w = 64, game_h = 64, fps = 30;
    bool window = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--seconds") seconds = std::atof(argv[++i]);
        else if (arg == "--screen" && size_of(value, screen_w, screen_h)) ++i;
        else if (arg == "--game" && size_of(value, game_w, game_h)) ++i;
        else if (arg == "--fps") fps = std::atoi(argv[++i]);
        else if (arg == "--window") window = true;
        else {
            std::cerr << "usage: qex_bench_capture [--seconds S] [--screen WxH] [--game WxH] [--fps N] [--window]\n";
            return 2;
        }
    }
    qex::test::XvfbServer server(screen_w, screen_h);
    server.use();
    qex::test::TestGame game(server, {"--fps", std::to_string(fps), "--width", std::to_string(game_w), "--height",
                                      std::to_string(game_h), "--x", "100", "--y", "100"});
    auto capture = window ? qex::DesktopCapture::open_window(game.window()) : qex::DesktopCapture::open();
    std::ostringstream core_lines;
    qex::TurboCore core(std::nullopt, core_lines);
    qex::CaptureRingBuffer ring(8);
    std::atomic<bool> stop{false};
    capture->start(120);
    std::thread loop([&] { qex::run_capture_loop(*capture, core, ring, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settle
    const int64_t frames_before = ring.frame_counter();
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const double cpu = cpu_seconds() - cpu_before;
    const int64_t frames = ring.frame_counter() - frames_before;
    stop = true;
    loop.join();
    capture->stop();
    const double motion = 100.0 * double(game_w) * game_h / (double(screen_w) * screen_h);
    std::printf("capture of %s: game %dx%d at %d fps on a %dx%d screen (motion over %.2f %% of it), %.1f s\n",
                window ? "the game's window" : "the whole desktop", game_w, game_h, fps, screen_w, screen_h,
                motion, wall);
    std::printf("  accepted frames per second   %.2f\n", double(frames) / wall);
    std::printf("  capture CPU (%% of one core)  %.1f\n", 100.0 * cpu / wall);
    return 0;
}
