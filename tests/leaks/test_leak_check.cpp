// SPDX-License-Identifier: GPL-3.0-or-later
// The leak check of the sanitizer runs with the desktop's Vulkan drivers loaded (Mesa's, which
// scripts/setup installs): the drivers' blocks are not reported, a block lost by our own code
// still is, and fails the run.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/test_game.hpp"

namespace qex::test {
namespace {

TEST(LeakCheck, TheDriversPassAndALeakOfOursStillFails) {
    ChildProcess clean({bin_program("qex_leak_probe")});
    EXPECT_EQ(clean.wait(ChildProcess::Seconds(120)), 0) << clean.output() << clean.errors();
    EXPECT_EQ(clean.errors().find("detected memory leaks"), std::string::npos) << clean.errors();
    // The run went through a Vulkan driver (else it shows nothing about them).
    EXPECT_NE(clean.output().find("adapters: "), std::string::npos) << clean.output();
    EXPECT_EQ(clean.output().find("adapters: 0"), std::string::npos) << clean.output();

    ChildProcess leaking({bin_program("qex_leak_probe"), "--leak"});
    const auto status = leaking.wait(ChildProcess::Seconds(120));
    ASSERT_TRUE(status.has_value()) << "the probe did not end";
    EXPECT_NE(*status, 0) << leaking.output() << leaking.errors();
    EXPECT_NE(leaking.errors().find("detected memory leaks"), std::string::npos) << leaking.errors();
    EXPECT_NE(leaking.errors().find("77 byte(s)"), std::string::npos) << leaking.errors();
    EXPECT_NE(leaking.errors().find("qex_probe_loses_a_block"), std::string::npos) << leaking.errors();
}

}  // namespace
}  // namespace qex::test
