// SPDX-License-Identifier: GPL-3.0-or-later
// Global hotkeys against a private X server, pressed with xdotool: delivery on the facility's
// thread whatever Caps Lock and Num Lock say, only the exact combination, refusal when another
// program holds it, and names that are no key.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/global_hotkeys.hpp"
#include "platform/thread_name.hpp"
#include "tests/support/test_game.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using qex::test::XvfbServer;

class GlobalHotkeysTest : public ::testing::Test {
protected:
    GlobalHotkeysTest() : _server(320, 240) { _server.use(); }

    void press(const std::string& keys) { ASSERT_EQ(qex::test::xdotool(_server, {"key", keys}), 0); }

    XvfbServer _server;
};

// Whether a thread of this process has the given name.
bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name) return true;
    }
    return false;
}

}  // namespace

TEST_F(GlobalHotkeysTest, RunsTheActionOnItsOwnThreadWhateverTheLocks) {
    qex::GlobalHotkeys hotkeys;
    std::atomic<int> toggles{0};
    std::atomic<int> quits{0};
    std::mutex mutex;
    std::string thread_name;
    hotkeys.add("ctrl+shift+g", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        thread_name = qex::current_thread_name();
        ++toggles;
    });
    hotkeys.add("ctrl+shift+q", [&] { ++quits; });

    press("ctrl+shift+g");
    ASSERT_TRUE(qex::test::eventually([&] { return toggles == 1; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(thread_name, "Hotkeys");
    }
    press("Caps_Lock");
    press("ctrl+shift+g");
    ASSERT_TRUE(qex::test::eventually([&] { return toggles == 2; })) << "with Caps Lock on";
    press("Num_Lock");
    press("ctrl+shift+g");
    ASSERT_TRUE(qex::test::eventually([&] { return toggles == 3; })) << "with both locks on";
    press("Caps_Lock");
    press("ctrl+shift+g");
    ASSERT_TRUE(qex::test::eventually([&] { return toggles == 4; })) << "with Num Lock on";
    press("Num_Lock");

    press("ctrl+shift+q");
    ASSERT_TRUE(qex::test::eventually([&] { return quits == 1; }));
    EXPECT_EQ(toggles, 4);
}

TEST_F(GlobalHotkeysTest, OnlyTheExactCombinationCounts) {
    qex::GlobalHotkeys hotkeys;
    std::atomic<int> presses{0};
    hotkeys.add("ctrl+shift+s", [&] { ++presses; });
    press("ctrl+s");
    press("shift+s");
    press("ctrl+alt+shift+s");
    press("s");
    press("ctrl+shift+s");  // the one that counts; the others are done by then
    ASSERT_TRUE(qex::test::eventually([&] { return presses >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(presses, 1);
}

TEST_F(GlobalHotkeysTest, ACombinationHeldByAnotherProgramIsRefusedAndOthersStillWork) {
    qex::GlobalHotkeys first;
    first.add("ctrl+shift+g", [] {});
    qex::GlobalHotkeys second;
    try {
        second.add("ctrl+shift+g", [] {});
        FAIL() << "a second grab of the same combination succeeded";
    } catch (const qex::HotkeyRefused& e) {
        EXPECT_EQ(std::string(e.what()), "ctrl+shift+g is taken by another program");
    }
    std::atomic<int> presses{0};
    second.add("ctrl+shift+s", [&] { ++presses; });
    press("ctrl+shift+s");
    EXPECT_TRUE(qex::test::eventually([&] { return presses == 1; }));
}

TEST_F(GlobalHotkeysTest, NamesThatAreNoKeyAreRejected) {
    qex::GlobalHotkeys hotkeys;
    EXPECT_THROW(hotkeys.add("ctrl+shift+nosuchkey", [] {}), std::invalid_argument);
    EXPECT_THROW(hotkeys.add("ctrl+shift", [] {}), std::invalid_argument);
    EXPECT_THROW(hotkeys.add("ctrl+g+h", [] {}), std::invalid_argument);
    EXPECT_NO_THROW(hotkeys.add("CTRL+Shift+G", [] {}));
}

TEST_F(GlobalHotkeysTest, DestroyingWhileAnActionHangsReturnsAndLeavesTheThreadToFinish) {
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> started{false};
    {
        qex::GlobalHotkeys hotkeys;
        hotkeys.add("ctrl+shift+g", [&started, release, finished] {
            started = true;
            release->get_future().wait();  // an action that does not come back by itself
            *finished = true;
        });
        press("ctrl+shift+g");
        ASSERT_TRUE(qex::test::eventually([&] { return started.load(); }));
    }  // the destructor gives up waiting for the hung action
    EXPECT_FALSE(*finished);
    release->set_value();
    EXPECT_TRUE(qex::test::eventually([&] { return finished->load(); }));
    // The thread then ends by itself and closes its own connection; the private server must
    // outlive it (a connection closed after its server is gone is another test's subject).
    EXPECT_TRUE(qex::test::eventually([] { return !thread_named("Hotkeys"); }, 60.0))
        << "the hotkey thread never ended after its action returned";
}
