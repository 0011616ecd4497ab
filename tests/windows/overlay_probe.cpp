// SPDX-License-Identifier: GPL-3.0-or-later
// The overlay's window as the pipeline makes it (Presenter::open, then WindowStyler's
// exclusion, placement, click-through, topmost and opacity, in OverlayWindow's order), kept on
// screen showing a plain picture, so a test can click through it with xdotool.
//   overlay_probe X Y WIDTH HEIGHT SECONDS [solid]
// With "solid" the window is left to take clicks (the control case of the click-through test).
// Prints one line per style ("click-through: yes") and "ready" once the picture is shown.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/presenter.hpp"
#include "platform/window_style.hpp"

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: overlay_probe X Y WIDTH HEIGHT SECONDS [solid]\n");
        return 2;
    }
    const cv::Rect area(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    const double seconds = std::atof(argv[5]);
    auto presenter = qex::Presenter::open("Corvanta overlay probe", area);
    qex::WindowStyler styler;
    const qex::NativeWindow window = presenter->window();
    const bool excluded = styler.exclude_from_capture(window);
    const bool covers = styler.cover_area(window, area);
    const bool solid = argc == 7 && std::string(argv[6]) == "solid";
    const bool click_through = !solid && styler.set_click_through(window);
    const bool topmost = styler.set_topmost(window);
    const bool opaque = styler.set_opaque(window);
    const std::pair<const char*, bool> results[] = {{"left out of capture", excluded}, {"covers", covers},
                                                    {"click-through", click_through}, {"topmost", topmost},
                                                    {"opaque", opaque}};
    for (const auto& [what, done] : results) std::printf("%s: %s\n", what, done ? "yes" : "no");
    const cv::Mat picture(area.height, area.width, CV_8UC3, cv::Scalar(0, 0, 255));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool announced = false;
    while (std::chrono::steady_clock::now() < end) {
        presenter->present(picture);
        if (!announced) {
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}
