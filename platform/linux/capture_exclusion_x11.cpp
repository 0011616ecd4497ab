// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/capture_exclusion_x11.hpp"

#include "platform/linux/x11_property.hpp"
#include "platform/linux/x11_support.hpp"

#include <X11/Xatom.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace qex::x11 {

namespace {
// Never destroyed: a capturer's thread left to end on its own may read it while the process exits.
std::mutex& g_exclusion_mutex = *new std::mutex;
std::vector<Window>& g_exclusions = *new std::vector<Window>;
}  // namespace

void add_capture_exclusion(Window window) {
    std::lock_guard<std::mutex> lock(g_exclusion_mutex);
    if (std::find(g_exclusions.begin(), g_exclusions.end(), window) == g_exclusions.end())
        g_exclusions.push_back(window);
}

void remove_capture_exclusion(Window window) {
    std::lock_guard<std::mutex> lock(g_exclusion_mutex);
    g_exclusions.erase(std::remove(g_exclusions.begin(), g_exclusions.end(), window),
                       g_exclusions.end());
}

std::vector<Window> capture_exclusions() {
    std::lock_guard<std::mutex> lock(g_exclusion_mutex);
    return g_exclusions;
}

bool carries_exclusion_mark(Display* display, Window window) {
    ErrorTrap trap(display);
    WindowProperty mark(display, window, atom(display, EXCLUSION_PROPERTY), XA_CARDINAL, 1);
    const auto value = mark.first_long();
    return value && (*value & 0xFFFFFFFFul) == static_cast<unsigned long>(getpid());
}

std::set<Window> excluded_top_levels(Display* display) {
    std::set<Window> top_levels;
    for (Window window : capture_exclusions()) {
        if (!carries_exclusion_mark(display, window)) {
            remove_capture_exclusion(window);
            continue;
        }
        if (Window top = top_level_ancestor(display, window); top != 0) top_levels.insert(top);
    }
    return top_levels;
}

}  // namespace qex::x11
