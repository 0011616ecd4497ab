// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/status_stream.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/thread_name.hpp"

namespace qex {

namespace {

// Writes run figures as one line of key=value words, reads such a line back, and sends one at a
// fixed period from a thread of its own. The keys in status_line and figures_of must match,
// because a missing key silently reads as zero. The reporter's mutex guards only the stop flag;
// the callbacks run on its thread without the lock.
std::string word(const char* key, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " %s=%.2f", key, value);
    return buffer;
}

double number(const std::map<std::string, std::string>& words, const char* key) {
    const auto it = words.find(key);
    if (it == words.end()) return 0.0;
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    // The whole word must be a number: "12.5" is taken, while "12ms" and an empty value give 0.0.
    return end != it->second.c_str() && *end == '\0' ? value : 0.0;
}

}  // namespace

std::string status_line(const std::string& state, const std::optional<RunFigures>& figures) {
    std::string line = "state=" + state;
    if (figures) {
        line += word("input_fps", figures->game_fps);
        line += word("output_fps", figures->distinct_fps);
        line += word("upscale_ms", figures->upscale_ms);
        line += word("flow_ms", figures->flow_ms);
        line += word("warp_ms", figures->warp_ms);
        line += word("latency_ms", figures->latency_ms);
        line += word("hit_rate", figures->hit_rate);
        line += figures->generating ? " generating=1" : " generating=0";
        line += " generated=" + std::to_string(figures->generated);
    }
    return line;
}

std::map<std::string, std::string> parse_status_line(const std::string& line) {
    std::map<std::string, std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        const size_t eq = w.find('=');
        // Words without a key are skipped. The split is at the first '=', so "a=b=c" stores "b=c"
        // under "a", and a repeated key keeps its last value.
        if (eq == std::string::npos || eq == 0) continue;
        words[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return words;
}

RunFigures figures_of(const std::map<std::string, std::string>& words) {
    RunFigures f;
    f.game_fps = number(words, "input_fps");
    f.distinct_fps = number(words, "output_fps");
    f.upscale_ms = number(words, "upscale_ms");
    f.flow_ms = number(words, "flow_ms");
    f.warp_ms = number(words, "warp_ms");
    f.latency_ms = number(words, "latency_ms");
    f.hit_rate = number(words, "hit_rate");
    const auto it = words.find("generating");
    f.generating = it != words.end() && it->second == "1";
    f.generated = int64_t(number(words, "generated"));
    return f;
}

StatusReporter::StatusReporter(Writer write, Reader read, std::function<void()> reader_gone,
                               double period_seconds)
    : _write(std::move(write)),
      _read(std::move(read)),
      _reader_gone(std::move(reader_gone)),
      _period_seconds(period_seconds) {}

StatusReporter::~StatusReporter() { stop(); }

void StatusReporter::start() {
    // A second start while the thread exists does nothing; after stop() the flag is cleared below
    // and a new thread can run.
    if (_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(_lock);
        _stop = false;
    }
    _thread = std::thread(&StatusReporter::_loop, this);
}

void StatusReporter::stop() {
    {
        std::lock_guard<std::mutex> lock(_lock);
        _stop = true;
    }
    _wake.notify_all();
    // Waits for a callback still in progress. The callbacks must not call stop() themselves, since
    // they run on this thread and a thread cannot join itself.
    if (_thread.joinable()) _thread.join();
}

void StatusReporter::_loop() {
    set_current_thread_name("Status");
    const auto period = std::chrono::duration<double>(_period_seconds);
    bool reader_there = true;
    std::unique_lock<std::mutex> lock(_lock);
    while (!_stop) {
        // True only when stopping, which ends the wait early; a timeout gives false and leads to a
        // report. The first line therefore comes one full period after the start.
        if (_wake.wait_for(lock, period, [this] { return _stop; })) break;
        // Released so that stop() can set its flag while a callback is busy.
        lock.unlock();
        if (reader_there) {
            const std::optional<RunFigures> figures = _read();
            reader_there = _write(status_line(figures ? "running" : "starting", figures));
        }
        // After a failed write nothing more is read or written, but this call repeats each period
        // until stop(), so the callback must bear being called again.
        if (!reader_there && _reader_gone) _reader_gone();
        lock.lock();
    }
}

}  // namespace qex
