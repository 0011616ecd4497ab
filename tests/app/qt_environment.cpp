// SPDX-License-Identifier: GPL-3.0-or-later
// Registers the offscreen QApplication for every test of this program.
#include "app_test_support.hpp"

namespace {
[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new qex::test::QtEnvironment);
}  // namespace
