// SPDX-License-Identifier: GPL-3.0-or-later
// Starting and watching a child program on Windows: its output and status pipes and the event
// handles an event loop watches for them, its exit status, the orderly interrupt (also one sent
// before the child listens) and the kill, arguments passed as they are, and refusals. The child
// is qex_supervised_child.exe beside this test. And the line writer a child uses on its status
// pipe, given the pipe's handle value.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/line_writer.hpp"
#include "platform/process.hpp"
#include "platform/supervised_process.hpp"
#include "tests/support/eventually.hpp"

namespace {

using qex::SupervisedProcess;
namespace fs = std::filesystem;

fs::path child_program() { return qex::executable_path()->parent_path() / "qex_supervised_child.exe"; }

SupervisedProcess::Launch child(std::vector<std::string> args) {
    return {child_program(), std::move(args), 3, "--status-fd"};
}

using qex::test::eventually;

// Waits, as an event loop would, for one of the child's readable signals; false on the deadline.
bool wait_for_signal(const SupervisedProcess& process, DWORD ms = 60000) {
    std::vector<HANDLE> handles;
    for (std::intptr_t signal : process.readable_signals()) handles.push_back(reinterpret_cast<HANDLE>(signal));
    if (handles.empty()) return false;
    const DWORD r = WaitForMultipleObjects(DWORD(handles.size()), handles.data(), FALSE, ms);
    return r < WAIT_OBJECT_0 + handles.size();
}

// Reads the three pipes to their ends, waking only on the readable signals.
struct Drained {
    std::string out, err, status;
};
Drained drain_to_the_end(SupervisedProcess& process) {
    Drained d;
    bool open[3] = {true, true, true};
    while (open[0] || open[1] || open[2]) {
        if (!wait_for_signal(process)) {
            ADD_FAILURE() << "no signal while pipes are open: " << d.out << d.err << d.status;
            break;
        }
        if (open[0]) open[0] = process.read_output(d.out);
        if (open[1]) open[1] = process.read_errors(d.err);
        if (open[2]) open[2] = process.read_status(d.status);
    }
    return d;
}

TEST(SupervisedProcessWindows, ReadsOutputErrorsAndStatusAsSignalledAndTheExitStatus) {
    SupervisedProcess process(child({"lines"}));
    EXPECT_EQ(process.readable_signals().size(), 3u);
    const Drained d = drain_to_the_end(process);
    EXPECT_EQ(d.out, "out line\r\n");
    EXPECT_EQ(d.err, "err line\r\n");
    EXPECT_EQ(d.status, "state=x\n");
    EXPECT_TRUE(process.readable_signals().empty()) << "pipes read to their end are not watched";
    std::optional<int> status;
    ASSERT_TRUE(eventually([&] { return (status = process.try_wait()).has_value(); }));
    EXPECT_EQ(*status, 3) << "standard input is the null device, so the child read to its end at once";
}

TEST(SupervisedProcessWindows, ArgumentsReachTheProgramUninterpreted) {
    const std::vector<std::string> args = {"%PATH%", "a;b", "*", "two words", "quote\"inside", "back\\slash\\", ""};
    std::vector<std::string> launch = {"args"};
    launch.insert(launch.end(), args.begin(), args.end());
    SupervisedProcess process({child_program(), launch, 3, ""});
    const Drained d = drain_to_the_end(process);
    std::string expected;
    for (const std::string& arg : args) expected += arg + "\r\n";
    EXPECT_EQ(d.out, expected);
}

TEST(SupervisedProcessWindows, InterruptEndsTheChildInOrderAlsoWhenSentBeforeItListens) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool interrupt_before_it_waits;
    };
    const Case cases[] = {
        {"listening", {"wait"}, false},
        {"not listening yet", {"wait", "1500"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisedProcess process(child(c.args));
        std::string status;
        if (c.interrupt_before_it_waits) {
            process.interrupt();
        } else {
            ASSERT_TRUE(eventually([&] {
                process.read_status(status);
                return status.find("state=running") != std::string::npos;
            }));
            EXPECT_FALSE(process.try_wait().has_value());
            process.interrupt();
        }
        const Drained d = drain_to_the_end(process);
        std::optional<int> exit_status;
        ASSERT_TRUE(eventually([&] { return (exit_status = process.try_wait()).has_value(); }));
        EXPECT_EQ(*exit_status, 0) << d.out << d.err;
        EXPECT_EQ(d.out, "interrupted\r\n");
    }
}

TEST(SupervisedProcessWindows, KillEndsItAtOnceWithTheKilledStatus) {
    SupervisedProcess process(child({"wait"}));
    std::string status;
    ASSERT_TRUE(eventually([&] {
        process.read_status(status);
        return !status.empty();
    }));
    process.kill();
    std::optional<int> exit_status;
    ASSERT_TRUE(eventually([&] { return (exit_status = process.try_wait()).has_value(); }));
    EXPECT_EQ(*exit_status, SupervisedProcess::KILLED_STATUS);
    // Its pipes end with it.
    const Drained d = drain_to_the_end(process);
    EXPECT_EQ(d.out, "");
}

TEST(SupervisedProcessWindows, ADestroyedSupervisorLeavesNoChildBehind) {
    DWORD pid = 0;
    {
        SupervisedProcess process(child({"wait"}));
        pid = DWORD(process.pid());
    }
    HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (handle) {
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0) << "the child still runs";
        CloseHandle(handle);
    }
}

TEST(SupervisedProcessWindows, RefusesWhatItCannotStartAsIs) {
    const fs::path text = fs::temp_directory_path() / "qex_not_a_program.exe";
    {
        std::FILE* file = std::fopen(text.string().c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("not a program\n", file);
        std::fclose(file);
    }
    const SupervisedProcess::Launch refused[] = {
        {"qex_supervised_child.exe", {"args"}, 3, ""},                        // relative
        {child_program().parent_path() / "missing.exe", {}, 3, ""},            // missing
        {child_program().parent_path(), {}, 3, ""},                           // a directory
        {text, {}, 3, ""},                                                     // not a program
    };
    for (const auto& launch : refused)
        EXPECT_THROW(SupervisedProcess{launch}, std::runtime_error) << launch.program;
    fs::remove(text);
}

// A pipe as SupervisedProcess makes the status pipe: this side reads, the writer gets the
// writing end's handle value. `buffer`: the pipe's capacity.
struct StatusPipe {
    HANDLE reader = INVALID_HANDLE_VALUE;
    HANDLE writer = INVALID_HANDLE_VALUE;
    explicit StatusPipe(DWORD buffer = 64 * 1024) {
        static int serial = 0;
        const std::wstring name = L"\\\\.\\pipe\\qex-line-writer-test." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                  std::to_wstring(serial++);
        reader = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, buffer, 0, nullptr);
        writer = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~StatusPipe() { close_reader(); }
    int writer_number() const { return int(reinterpret_cast<std::intptr_t>(writer)); }
    std::string read(DWORD most) {
        std::string text(most, '\0');
        DWORD n = 0;
        if (!ReadFile(reader, text.data(), most, &n, nullptr)) return "";
        text.resize(n);
        return text;
    }
    void close_reader() {
        if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
        reader = INVALID_HANDLE_VALUE;
    }
};

TEST(InheritedLineWriterWindows, WritesWholeLinesAndReportsAReaderThatHasGone) {
    StatusPipe pipe;
    ASSERT_NE(pipe.writer, INVALID_HANDLE_VALUE);
    qex::InheritedLineWriter writer(pipe.writer_number());
    ASSERT_TRUE(writer.valid());
    EXPECT_TRUE(writer.write_line("state=loading"));
    EXPECT_EQ(pipe.read(64), "state=loading\n");
    pipe.close_reader();
    EXPECT_FALSE(writer.write_line("state=running"));
}

// A reader that stops reading never holds the writer: once the pipe is full each line waits a
// bounded time and is dropped whole; lines read afterwards are whole lines.
TEST(InheritedLineWriterWindows, AReaderThatStopsReadingCostsLinesNotTheWriter) {
    StatusPipe pipe(4096);  // about 40 lines
    qex::InheritedLineWriter writer(pipe.writer_number());
    ASSERT_TRUE(writer.valid());
    const std::string line(100, 'x');
    constexpr int LINES = 50;  // more than the pipe holds: without the bound this would hang
    for (int i = 0; i < LINES; ++i) ASSERT_TRUE(writer.write_line(line)) << i;
    EXPECT_GT(writer.dropped_lines(), 0);
    EXPECT_LT(writer.dropped_lines(), LINES);
    std::string got;
    while (got.size() < size_t(LINES - writer.dropped_lines()) * 101) {
        const std::string part = pipe.read(4096);
        ASSERT_FALSE(part.empty());
        got += part;
    }
    ASSERT_EQ(got.size() % 101, 0u);
    for (size_t at = 0; at < got.size(); at += 101) ASSERT_EQ(got.substr(at, 101), line + "\n") << at;
    // Room again: lines arrive again.
    EXPECT_TRUE(writer.write_line("state=running"));
    EXPECT_EQ(pipe.read(64), "state=running\n");
}

TEST(InheritedLineWriterWindows, WhatIsNotAnOpenPipeIsNotValid) {
    const fs::path file = fs::temp_directory_path() / "qex_line_writer_file.txt";
    HANDLE handle = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    for (int number : {987, int(reinterpret_cast<std::intptr_t>(handle))}) {
        qex::InheritedLineWriter writer(number);
        EXPECT_FALSE(writer.valid()) << number;
        EXPECT_FALSE(writer.write_line("x")) << number;
    }
    CloseHandle(handle);
}

}  // namespace
