// SPDX-License-Identifier: GPL-3.0-or-later
// qex's status stream (--status-fd): the states of a run and its live figures as a supervising
// program reads them, over the test game on a private X server; the start-up failures; the run
// ending by itself when its reader goes away.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/status_stream.hpp"
#include "tests/e2e/qex_session.hpp"

namespace qex::test {
namespace {

namespace fs = std::filesystem;

constexpr double START_TIMEOUT = 90.0;  // models load and warm up first
constexpr double RUN_TIMEOUT = 120.0;   // for what a run shows: a loaded machine shows it late

// The reading end of a status pipe; the writing end goes to qex.
class StatusPipe {
public:
    StatusPipe() {
        if (pipe2(_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~StatusPipe() {
        close_reader();
        close_writer();
    }
    int writer() const { return _fds[1]; }
    int reader() const { return _fds[0]; }
    void close_writer() {
        if (_fds[1] >= 0) close(_fds[1]);
        _fds[1] = -1;
    }
    void close_reader() {
        if (_fds[0] >= 0) close(_fds[0]);
        _fds[0] = -1;
    }
    // Reads lines until one starts with `prefix` or the stream ends; every line read so far.
    std::vector<std::string> read_until(const std::string& prefix, double seconds) {
        return read_until([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, seconds);
    }
    // Reads lines until one satisfies `wanted` (asked once for each line, in order) or the
    // stream ends; every line read so far.
    std::vector<std::string> read_until(const std::function<bool(const std::string&)>& wanted, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        size_t checked = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            for (; checked < _lines.size(); ++checked)
                if (wanted(_lines[checked])) return _lines;
            pollfd p{_fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(_fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            _partial.append(buffer, size_t(n));
            for (size_t nl; (nl = _partial.find('\n')) != std::string::npos;) {
                _lines.push_back(_partial.substr(0, nl));
                _partial.erase(0, nl + 1);
            }
        }
        return _lines;
    }

private:
    int _fds[2] = {-1, -1};
    std::string _partial;
    std::vector<std::string> _lines;
};

std::string state_of(const std::string& line) { return parse_status_line(line)["state"]; }

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(QexStatus, ARunReportsItsStatesAndLiveFiguresEveryHalfSecond) {
    GameDesktop desktop(640, 480, 30, 640, 480);
    StatusPipe status;
    ChildProcess qex({bin_program("qex"), "--no-overlay", "--status-fd", std::to_string(status.writer())},
                     desktop.server.env(), status.writer());
    status.close_writer();
    // The run goes on until a line carries the pipeline's figures of a 30 fps game with
    // generated frames shown, after four running lines at least (a loaded machine gets there
    // later); Ctrl+C then ends it.
    int running_lines = 0;
    std::string figures_line;
    status.read_until([&](const std::string& line) {
        if (state_of(line) != "running") return false;
        const RunFigures f = figures_of(parse_status_line(line));
        if (++running_lines < 4 || !(f.game_fps > 10.0 && f.generated > 0)) return false;
        figures_line = line;
        return true;
    }, START_TIMEOUT + RUN_TIMEOUT);
    ASSERT_FALSE(figures_line.empty()) << "no running line with generated frames:\n"
                                       << joined(status.read_until("state=stopped", 0)) << qex.output();
    qex.signal(SIGINT);
    const auto lines = status.read_until("state=stopped", RUN_TIMEOUT);
    ASSERT_EQ(qex.wait(Seconds(90)), 0) << qex.output() << qex.errors();
    ASSERT_GE(lines.size(), 4u) << joined(lines);
    EXPECT_EQ(lines[0], "state=loading");
    EXPECT_EQ(lines[1], "state=capturing");
    EXPECT_EQ(lines.back(), "state=stopped");
    // "starting" until frames are shown, then "running" to the end.
    bool began = false;
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        if (!began && state_of(lines[i]) == "starting") continue;
        began = true;
        EXPECT_EQ(state_of(lines[i]), "running") << lines[i];
    }
    std::cout << "  [figures] " << figures_line << std::endl;
    const RunFigures f = figures_of(parse_status_line(figures_line));
    EXPECT_GT(f.distinct_fps, 0.0) << figures_line;
    // The game covers the screen: at its own size its frames are shown as captured, nothing upscaled.
    EXPECT_EQ(f.upscale_ms, 0.0) << figures_line;
    EXPECT_GT(f.flow_ms, 0.0) << figures_line;
    EXPECT_GT(f.warp_ms, 0.0) << figures_line;
    EXPECT_GT(f.latency_ms, 0.0) << figures_line;
    EXPECT_TRUE(f.generating) << figures_line;
    EXPECT_GE(report_number(qex.output(), "Interp frames:"), double(f.generated)) << "the report counts them all";
}

// A reader that goes away ends the run with its report; one that stops reading (the pipe fills)
// never holds it: its lines are dropped, and Ctrl+C ends the run with its report as without a
// status stream (the write blocked the status thread for ever, and the run's end waited for it).
TEST(QexStatus, AReaderThatGoesAwayOrStopsReadingNeverHoldsTheRun) {
    for (const bool stalls : {false, true}) {
        GameDesktop desktop(640, 480, 30, 320, 240);
        StatusPipe status;
        if (stalls) {
            ASSERT_EQ(fcntl(status.writer(), F_SETPIPE_SZ, 4096), 4096);  // full after some 20 lines
        }
        ChildProcess qex({bin_program("qex"), "--no-overlay", "--status-fd", std::to_string(status.writer())},
                         desktop.server.env(), status.writer());
        status.close_writer();
        const auto lines = status.read_until("state=running", START_TIMEOUT);
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(state_of(lines.back()), "running") << joined(lines) << qex.output();
        if (!stalls) {
            status.close_reader();
        } else {
            // No more reading: 40 figure lines at two a second fill the page.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(RUN_TIMEOUT);
            int queued = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                if (ioctl(status.reader(), FIONREAD, &queued) == 0 && queued > 4096 - 200) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            ASSERT_GT(queued, 4096 - 200) << "the pipe never filled";
            std::this_thread::sleep_for(std::chrono::seconds(2));  // lines are being dropped now
            qex.signal(SIGINT);
        }
        EXPECT_EQ(qex.wait(Seconds(90)), 0) << (stalls ? "stalled" : "gone") << "\n" << qex.output() << qex.errors();
        EXPECT_NE(qex.output().find("Session Report"), std::string::npos) << qex.output();
    }
}

TEST(QexStatus, StartUpFailuresNameTheStep) {
    struct Case {
        const char* name;
        bool without_models;
        std::string expected;
    };
    const Case cases[] = {{"no models", true, "state=loading\nstate=failed step=engine\n"},
                          {"no display", false, "state=loading\nstate=capturing\nstate=failed step=capture\n"}};
    for (const Case& c : cases) {
        // A copy of the program whose models/ is empty when the case asks for it.
        const fs::path dir = fs::temp_directory_path() / ("qex_status_" + std::to_string(getpid()));
        const fs::path bin = fs::path(bin_program("qex")).parent_path();
        fs::create_directories(dir / "models");
        for (const char* file : {"qex", "libonnxruntime.so.1", "libqex_turbo_core.so"})
            if (fs::exists(bin / file)) fs::copy_file(bin / file, dir / file, fs::copy_options::overwrite_existing);
        if (!c.without_models)
            for (const auto& model : fs::directory_iterator(bin / "models"))
                fs::copy_file(model.path(), dir / "models" / model.path().filename(),
                              fs::copy_options::overwrite_existing);
        StatusPipe status;
        ChildProcess qex({(dir / "qex").string(), "--no-overlay", "--status-fd", std::to_string(status.writer())},
                         {{"DISPLAY", ""}}, status.writer());
        status.close_writer();
        const auto lines = status.read_until("state=failed", START_TIMEOUT);
        EXPECT_EQ(qex.wait(Seconds(90)), 1) << c.name;
        EXPECT_EQ(joined(lines), c.expected) << c.name << "\n" << qex.output();
        fs::remove_all(dir);
    }
}

TEST(QexStatus, ADescriptorThatIsNotOpenIsAUsageError) {
    ChildProcess qex({bin_program("qex"), "--status-fd", "77"}, {{"DISPLAY", ""}});
    EXPECT_EQ(qex.wait(Seconds(90)), 2);
    EXPECT_EQ(qex.output(), "") << "nothing printed before the usage error";
    EXPECT_NE(qex.errors().find("--status-fd 77"), std::string::npos) << qex.errors();
}

}  // namespace
}  // namespace qex::test
