// SPDX-License-Identifier: GPL-3.0-or-later
// Starting and watching a child program: its output and status pipes, its exit status, an
// orderly interrupt and a kill, refusals; and the line writer a child uses on its status pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/line_writer.hpp"
#include "platform/supervised_process.hpp"
#include "tests/support/eventually.hpp"

namespace {

using qex::SupervisedProcess;

using qex::test::eventually;

TEST(SupervisedProcess, ReadsOutputAndStatusPipesAndTheExitStatus) {
    SupervisedProcess child(
        {"/bin/sh", {"-c", "echo 'out line'; echo 'err line' >&2; echo 'state=x' >&3; read nothing; exit 3"}, 3, ""});
    std::string out;
    std::string err;
    std::string status;
    bool out_open = true;
    bool err_open = true;
    bool status_open = true;
    ASSERT_TRUE(eventually([&] {
        if (out_open) out_open = child.read_output(out);
        if (err_open) err_open = child.read_errors(err);
        if (status_open) status_open = child.read_status(status);
        return !out_open && !err_open && !status_open;
    })) << out << err << status;
    EXPECT_EQ(out, "out line\n");
    EXPECT_EQ(err, "err line\n");
    EXPECT_EQ(status, "state=x\n");
    std::optional<int> exit_status;
    ASSERT_TRUE(eventually([&] { return (exit_status = child.try_wait()).has_value(); }));
    // Standard input is the null device: `read` ends at once instead of waiting.
    EXPECT_EQ(*exit_status, 3);
    // Every pipe read to its end is no longer watched.
    EXPECT_TRUE(child.readable_signals().empty());
}

TEST(SupervisedProcess, InterruptAndKillEndARunningChild) {
    struct Case {
        std::function<void(SupervisedProcess&)> end;
        int status;
    };
    const Case cases[] = {{[](SupervisedProcess& p) { p.interrupt(); }, 128 + 2},
                          {[](SupervisedProcess& p) { p.kill(); }, 128 + 9}};
    for (const Case& c : cases) {
        SupervisedProcess child({"/bin/sleep", {"60"}, 3, ""});
        EXPECT_FALSE(child.try_wait().has_value());
        c.end(child);
        std::optional<int> exit_status;
        ASSERT_TRUE(eventually([&] { return (exit_status = child.try_wait()).has_value(); }));
        EXPECT_EQ(*exit_status, c.status);
    }
}

TEST(SupervisedProcess, RefusesWhatItCannotStartAsIs) {
    const SupervisedProcess::Launch refused[] = {
        {"sleep", {"1"}, 3, ""},                      // relative: would depend on PATH
        {"/nonexistent/qex", {}, 3, ""},              // missing
        {"/etc/hostname", {}, 3, ""},                 // not executable
        {"/bin/sleep", {"1"}, 1, ""},                 // would replace standard output
    };
    for (const auto& launch : refused)
        EXPECT_THROW(SupervisedProcess{launch}, std::runtime_error) << launch.program;
}

TEST(SupervisedProcess, ArgumentsReachTheProgramUninterpreted) {
    SupervisedProcess child({"/bin/echo", {"$HOME", "a;b", "*"}, 3, ""});
    std::string out;
    ASSERT_TRUE(eventually([&] { return !child.read_output(out); }));
    EXPECT_EQ(out, "$HOME a;b *\n");
}

// The status option and the descriptor it names follow the arguments, and the status pipe is
// open under that number.
TEST(SupervisedProcess, TheStatusOptionNamesWhereTheChildFindsTheStatusPipe) {
    SupervisedProcess child({"/bin/sh", {"-c", "echo \"$@\"; echo state=up >&\"$2\"", "sh"}, 5, "--status-fd"});
    std::string out;
    std::string status;
    ASSERT_TRUE(eventually([&] { return !child.read_output(out); }));
    ASSERT_TRUE(eventually([&] { return !child.read_status(status); }));
    EXPECT_EQ(out, "--status-fd 5\n");
    EXPECT_EQ(status, "state=up\n");
}

TEST(InheritedLineWriter, WritesWholeLinesAndReportsAReaderThatHasGone) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    qex::InheritedLineWriter writer(fds[1]);
    ASSERT_TRUE(writer.valid());
    EXPECT_TRUE(writer.write_line("state=loading"));
    char buffer[64] = {};
    ASSERT_EQ(read(fds[0], buffer, sizeof buffer), ssize_t(14));
    EXPECT_EQ(std::string(buffer), "state=loading\n");
    close(fds[0]);
    // The process goes on (no SIGPIPE) and the writer says the line did not arrive.
    EXPECT_FALSE(writer.write_line("state=running"));
}

// A reader that stops reading never holds the writer: once the pipe is full each line waits a
// bounded time and is dropped whole; lines read afterwards are whole lines.
TEST(InheritedLineWriter, AReaderThatStopsReadingCostsLinesNotTheWriter) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);  // a page: about 40 lines
    qex::InheritedLineWriter writer(fds[1]);
    const std::string line(100, 'x');
    // More than the pipe holds: without the bound the writer would block here for ever.
    constexpr int LINES = 50;
    for (int i = 0; i < LINES; ++i) ASSERT_TRUE(writer.write_line(line)) << i;
    EXPECT_GT(writer.dropped_lines(), 0);
    EXPECT_LT(writer.dropped_lines(), LINES);
    // What the reader finds is whole lines.
    std::string got;
    char buffer[4096];
    while (got.size() < size_t(LINES - writer.dropped_lines()) * 101) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, size_t(n));
    }
    ASSERT_EQ(got.size() % 101, 0u);
    for (size_t at = 0; at < got.size(); at += 101) ASSERT_EQ(got.substr(at, 101), line + "\n") << at;
    // Room again: lines arrive again.
    EXPECT_TRUE(writer.write_line("state=running"));
    ASSERT_EQ(read(fds[0], buffer, sizeof buffer), ssize_t(14));
    close(fds[0]);
    EXPECT_FALSE(writer.write_line("state=stopped"));
}

TEST(InheritedLineWriter, ADescriptorThatIsNotOpenIsNotValid) {
    qex::InheritedLineWriter writer(987);
    EXPECT_FALSE(writer.valid());
    EXPECT_FALSE(writer.write_line("x"));
}

}  // namespace
