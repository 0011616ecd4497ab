// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/display_trace.hpp"

#include <stdexcept>

namespace qex {

DisplayTrace::DisplayTrace(const std::string& path) {
    if (path.empty()) return;
    _file = std::fopen(path.c_str(), "w");
    if (_file == nullptr) throw std::runtime_error("cannot write the display trace " + path);
    // Each line reaches the file as it is written, so the trace can be followed while the run
    // goes on (a test waits on it until enough has been shown).
    std::setvbuf(_file, nullptr, _IOLBF, 0);
}

DisplayTrace::~DisplayTrace() {
    if (_file != nullptr) std::fclose(_file);
}

void DisplayTrace::raw(double shown_at, double content, double captured_at, double show_seconds, double hold) {
    if (_file) std::fprintf(_file, "raw %.6f %.1f %.6f %.6f %.6f\n", shown_at, content, captured_at, show_seconds, hold);
}

void DisplayTrace::real(double shown_at, double content, double captured_at, double show_seconds, double hold) {
    if (_file) std::fprintf(_file, "real %.6f %.1f %.6f %.6f %.6f\n", shown_at, content, captured_at, show_seconds, hold);
}

void DisplayTrace::generated(double shown_at, double target, double content, double show_seconds, double ready_at) {
    if (_file) std::fprintf(_file, "gen %.6f %.6f %.4f %.6f %.6f\n", shown_at, target, content, show_seconds, ready_at);
}

void DisplayTrace::skipped(double target, double content) {
    if (_file) std::fprintf(_file, "skip %.6f %.4f\n", target, content);
}

void DisplayTrace::dropped(double content) {
    if (_file) std::fprintf(_file, "drop %.1f\n", content);
}

}  // namespace qex
