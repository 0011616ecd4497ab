// SPDX-License-Identifier: GPL-3.0-or-later
// The panel's supervisor on Windows, in a Qt event loop: the child's console lines and status
// stream read as Qt's event notifier reports them, the run coming up, a stop that interrupts it
// in order, a child that fails, and a program that cannot be started. The child is
// qex_supervised_child.exe beside this test (it takes the status option as qex does).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "app/qex_supervisor.hpp"
#include "platform/process.hpp"

namespace {

using qex::QexSupervisor;
namespace fs = std::filesystem;

fs::path child_program() { return qex::executable_path()->parent_path() / "qex_supervised_child.exe"; }

// Runs the event loop until `done`, for at most `seconds`.
bool wait_for(const std::function<bool()>& done, double seconds = 60.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class QexSupervisorWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
    QexSupervisorWindows() {
        QObject::connect(&supervisor, &QexSupervisor::became_ready, [this] { ++ready_signals; });
        QObject::connect(&supervisor, &QexSupervisor::ended, [this](bool failed) { ended.push_back(failed); });
    }
    std::ostringstream console;
    std::ostringstream errors;
    QexSupervisor supervisor{child_program(), console, errors};
    int ready_signals = 0;
    std::vector<bool> ended;
};

TEST_F(QexSupervisorWindows, TheRunComesUpWithItsFiguresAndAStopEndsItInOrder) {
    ASSERT_TRUE(supervisor.start({"wait"})) << supervisor.failure();
    ASSERT_TRUE(wait_for([&] { return supervisor.ready(); })) << console.str() << errors.str();
    EXPECT_EQ(ready_signals, 1);
    EXPECT_EQ(supervisor.state(), "running");
    EXPECT_EQ(supervisor.figures().game_fps, 30.0);
    supervisor.stop();  // returns once the child has ended
    EXPECT_FALSE(supervisor.running());
    EXPECT_EQ(supervisor.failure(), "");
    EXPECT_EQ(ended, std::vector<bool>{false});
    // Its last line, written after the interrupt, was passed on.
    EXPECT_EQ(console.str(), "interrupted\n") << errors.str();
}

TEST_F(QexSupervisorWindows, AChildThatFailsEndsTheRunWithItsLastErrorLine) {
    ASSERT_TRUE(supervisor.start({"lines"})) << supervisor.failure();
    ASSERT_TRUE(wait_for([&] { return !ended.empty(); })) << console.str() << errors.str();
    EXPECT_EQ(ended, std::vector<bool>{true});
    EXPECT_FALSE(supervisor.running());
    EXPECT_EQ(ready_signals, 0);
    EXPECT_EQ(supervisor.state(), "x");
    EXPECT_EQ(console.str(), "out line\n");
    EXPECT_EQ(errors.str(), "err line\n");
    EXPECT_EQ(supervisor.failure(), "err line");
}

TEST_F(QexSupervisorWindows, AProgramThatIsNotThereIsAFailureNotACrash) {
    QexSupervisor missing(child_program().parent_path() / "missing.exe", console, errors);
    EXPECT_FALSE(missing.start({"wait"}));
    EXPECT_FALSE(missing.running());
    EXPECT_NE(missing.failure().find("cannot start the pipeline"), std::string::npos) << missing.failure();
}

}  // namespace
