// SPDX-License-Identifier: GPL-3.0-or-later
// Facilities that need no desktop: thread names, timer slack, the console interrupt and
// starting a program in a terminal window.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/console_interrupt.hpp"
#include "platform/console_output.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/process.hpp"
#include "platform/terminal_launcher.hpp"
#include "platform/thread_name.hpp"
#include "platform/timer_resolution.hpp"

namespace fs = std::filesystem;

TEST(ThreadName, NamesTheCallingThreadOnlyAndKeepsFifteenCharacters) {
    const std::string before = qex::current_thread_name();
    std::string inside;
    std::string truncated;
    std::thread worker([&] {
        qex::set_current_thread_name("AIWorker");
        inside = qex::current_thread_name();
        qex::set_current_thread_name("AVeryLongThreadNameIndeed");
        truncated = qex::current_thread_name();
    });
    worker.join();
    EXPECT_EQ(inside, "AIWorker");
    EXPECT_EQ(truncated, "AVeryLongThread");
    EXPECT_EQ(qex::current_thread_name(), before);
}

TEST(TimerResolution, SetsTheSmallestSlackAndLaterThreadsInheritIt) {
    unsigned long inherited = 0;
    std::thread worker([&] {
        prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);  // back to this thread's default
        ASSERT_TRUE(qex::request_fine_timer_resolution());
        EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL), 1);
        std::thread child([&] { inherited = (unsigned long)prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); });
        child.join();
    });
    worker.join();
    EXPECT_EQ(inherited, 1u);
}

// A child writes two lines into a pipe without flushing and then waits forever: the reader
// must get both lines while the writer still runs, which a fully buffered stream never does.
TEST(ConsoleOutput, LinesReachAPipeWhileTheProgramStillRuns) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);  // nothing of ours is written twice by the child
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        qex::make_console_line_buffered();
        std::cout << "[Engine] from the C++ stream\n";
        std::printf("[Engine] from the C stream\n");
        for (;;) pause();
    }
    close(fds[1]);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.find("C stream\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, size_t(n));
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the writer ended early";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    close(fds[0]);
    EXPECT_EQ(received, "[Engine] from the C++ stream\n[Engine] from the C stream\n");
}

namespace {
volatile sig_atomic_t g_own_handler_calls = 0;
void own_handler(int) { g_own_handler_calls = g_own_handler_calls + 1; }
}  // namespace

TEST(DynamicLibrary, OwnFilesOpenByAbsolutePathOnlyAndTheSystemSearchIsExplicit) {
    // A bare or relative name would make the loader search, the current directory included.
    for (const char* name : {"libm.so.6", "./libm.so.6", "lib/libm.so.6", ""})
        EXPECT_THROW(qex::DynamicLibrary{name}, std::runtime_error) << name;
    const auto searched = qex::DynamicLibrary::from_system_search("libm.so.6");
    EXPECT_NE(searched->find_symbol("cos"), nullptr);
    const fs::path absolute = qex::executable_path().value();
    EXPECT_THROW(qex::DynamicLibrary{absolute.string() + ".missing"}, std::runtime_error);
}

TEST(ExecutablePath, IsTheAbsolutePathOfThisTestProgram) {
    const std::optional<fs::path> exe = qex::executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

TEST(ConsoleInterrupt, SetsTheFlagWhileTheScopeLivesAndRestoresThePreviousHandler) {
    struct sigaction own {};
    own.sa_handler = own_handler;
    sigemptyset(&own.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGINT, &own, &saved), 0);
    g_own_handler_calls = 0;
    {
        qex::ConsoleInterruptScope scope;
        EXPECT_FALSE(scope.interrupted());
        raise(SIGINT);
        EXPECT_TRUE(scope.interrupted());
        EXPECT_EQ(g_own_handler_calls, 0);
    }
    raise(SIGINT);
    EXPECT_EQ(g_own_handler_calls, 1);
    {
        qex::ConsoleInterruptScope fresh;
        EXPECT_FALSE(fresh.interrupted());  // a new scope starts without an interrupt
        {
            // An inner scope shares the outer one's flag, both ways.
            qex::ConsoleInterruptScope inner;
            raise(SIGINT);
            EXPECT_TRUE(inner.interrupted());
        }
        EXPECT_TRUE(fresh.interrupted());
        raise(SIGINT);  // the inner scope's end left the outer one's handler in place
        EXPECT_EQ(g_own_handler_calls, 1);
    }
    raise(SIGINT);
    EXPECT_EQ(g_own_handler_calls, 2);
    sigaction(SIGINT, &saved, nullptr);
}

// A request to end from outside (SIGTERM) and the end of the terminal session (SIGHUP) are taken
// as Ctrl+C while a scope lives (they ended the process with no report), and a watcher calls its
// cancel once on its own thread when one arrives (a step that cannot look at the flag itself).
TEST(ConsoleInterrupt, TerminationAndHangupAreTakenAsCtrlCAndReachAWatcher) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        qex::ConsoleInterruptScope scope;
        std::atomic<int> cancels{0};
        std::atomic<bool> on_another_thread{false};
        const std::thread::id self = std::this_thread::get_id();
        {
            qex::InterruptWatcher watcher([&] {
                on_another_thread = std::this_thread::get_id() != self;
                ++cancels;
            });
            EXPECT_FALSE(qex::console_interrupted());
            raise(signal_number);  // the process goes on
            EXPECT_TRUE(scope.interrupted()) << signal_number;
            EXPECT_TRUE(qex::console_interrupted());
            for (int i = 0; i < 1000 && cancels.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(cancels.load(), 1) << signal_number;
        EXPECT_TRUE(on_another_thread.load());
    }
    EXPECT_FALSE(qex::console_interrupted()) << "no scope lives";
}

namespace {

// A directory of fake terminals; PATH points only at it (and at /bin for the shell they use).
class FakeTerminals : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = fs::temp_directory_path() / ("qex_terminals_" + std::to_string(getpid()));
        fs::remove_all(_dir);
        fs::create_directories(_dir / "bin");
        _log = _dir / "log";
        const char* old_path = getenv("PATH");
        _old_path = old_path != nullptr ? old_path : "";
        setenv("PATH", (_dir / "bin").c_str(), 1);
        setenv("QEX_FAKE_TERMINAL_LOG", _log.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", _old_path.c_str(), 1);
        unsetenv("QEX_FAKE_TERMINAL_LOG");
        fs::remove_all(_dir);
    }

    // A terminal that logs its name and every argument on a line of its own.
    void add_terminal(const std::string& name, const std::string& before_logging = "") {
        const fs::path path = _dir / "bin" / name;
        std::ofstream script(path);
        script << "#!/bin/sh\n" << before_logging << "\n"
               << "{ echo " << name << "; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > "
               << "\"$QEX_FAKE_TERMINAL_LOG.tmp\" && /bin/mv \"$QEX_FAKE_TERMINAL_LOG.tmp\" "
                  "\"$QEX_FAKE_TERMINAL_LOG\"\n";
        script.close();
        fs::permissions(path, fs::perms::owner_all);
    }

    std::string wait_for_log(double seconds = 5.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(_log)) {
                std::ifstream in(_log);
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    fs::path _dir;
    fs::path _log;
    std::string _old_path;
};

}  // namespace

TEST_F(FakeTerminals, PassesProgramAndArgumentsUninterpretedToTheDefaultTerminal) {
    add_terminal("x-terminal-emulator");
    add_terminal("xterm");
    const fs::path marker = _dir / "marker";
    ASSERT_TRUE(qex::launch_in_new_terminal(
        "/opt/some program", {"two words", "$(touch " + marker.string() + ")", "; ls", "*"}));
    EXPECT_EQ(wait_for_log(),
              "x-terminal-emulator\n-e\n/opt/some program\ntwo words\n$(touch " +
                  marker.string() + ")\n; ls\n*\n");
    EXPECT_FALSE(fs::exists(marker));  // nothing went through a shell
}

TEST_F(FakeTerminals, FallsBackToXtermWhenThereIsNoDefaultTerminal) {
    add_terminal("xterm");
    ASSERT_TRUE(qex::launch_in_new_terminal("corvanta", {}));
    EXPECT_EQ(wait_for_log(), "xterm\n-e\ncorvanta\n");
}

TEST_F(FakeTerminals, FailsSilentlyWithoutAnyTerminal) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool started = qex::launch_in_new_terminal("corvanta", {"--flag"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(started);
}

TEST_F(FakeTerminals, NeverStartsATerminalFromTheCurrentDirectory) {
    // Empty and relative PATH entries name the current directory: a terminal planted there is
    // not run, even when it is the only one.
    add_terminal("x-terminal-emulator");
    add_terminal("xterm");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(_dir);
    setenv("PATH", "bin::.:./bin", 1);
    const bool started = qex::launch_in_new_terminal("corvanta", {});
    fs::current_path(old_cwd);
    EXPECT_FALSE(started);
    EXPECT_EQ(wait_for_log(0.5), "") << "a terminal ran from the current directory";
}

// Children of this process that have ended but were not reaped.
int zombie_children() {
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        zombies += ppid == getpid() && state == 'Z';
    }
    return zombies;
}

TEST_F(FakeTerminals, TheEndedTerminalIsReaped) {
    add_terminal("xterm");
    ASSERT_EQ(zombie_children(), 0);
    ASSERT_TRUE(qex::launch_in_new_terminal("corvanta", {}));
    ASSERT_EQ(wait_for_log(), "xterm\n-e\ncorvanta\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (zombie_children() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zombie_children(), 0);
}

TEST_F(FakeTerminals, ReturnsWithoutWaitingForTheTerminal) {
    // The terminal logs only after a pause; the launch has returned long before that.
    add_terminal("x-terminal-emulator", "/bin/sleep 1.5");
    ASSERT_TRUE(qex::launch_in_new_terminal("corvanta", {}));
    EXPECT_FALSE(fs::exists(_log));
    EXPECT_EQ(wait_for_log(), "x-terminal-emulator\n-e\ncorvanta\n");
}
