// SPDX-License-Identifier: GPL-3.0-or-later
// The shared text helpers: printf-style formatting into a string and the readable type name.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_format.hpp"
#include "core/type_name.hpp"

namespace qex {
namespace {

TEST(TextFormat, FixedDecimalsRoundToNearestTiesToEven) {
    struct Case {
        double value;
        const char* expected;
    };
    // 0.125 and 0.375 are exact binary values: ties, rounded to the even neighbour. 2.675 is
    // stored just below the tie and rounds down.
    const std::vector<Case> cases = {
        {0.125, "0.12"}, {0.375, "0.38"}, {2.5, "2.50"}, {2.675, "2.67"}, {-0.125, "-0.12"}, {1e6, "1000000.00"},
    };
    for (const Case& c : cases) EXPECT_EQ(strprintf("%.2f", c.value), c.expected) << c.value;
    EXPECT_EQ(strprintf("%.0f|%.0f|%.0f", 0.5, 1.5, 2.5), "0|2|2");
}

TEST(TextFormat, PadsAndMixesArguments) {
    EXPECT_EQ(strprintf("  %-18s%s", "Frames:", "120"), "  Frames:           120");
    EXPECT_EQ(strprintf("%7.2f ms", 3.14159), "   3.14 ms");
    EXPECT_EQ(strprintf("%d/%d %s", 3, 100, "ok"), "3/100 ok");
    EXPECT_EQ(strprintf("%s", ""), "");
    EXPECT_EQ(strprintf("100%%"), "100%");
}

TEST(TextFormat, LongTextIsNeverCut) {
    // Older helpers wrote into a 256-byte buffer and lost the end of a long line.
    for (const size_t length : {255u, 256u, 257u, 4096u}) {
        const std::string long_text(length, 'x');
        const std::string text = strprintf("[%s] %d", long_text.c_str(), 7);
        EXPECT_EQ(text.size(), length + 4) << length;
        EXPECT_EQ(text.substr(text.size() - 3), "] 7") << length;
    }
}

TEST(TypeName, NamesTheDynamicTypeReadably) {
    struct LocalError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const std::runtime_error runtime("r");
    const std::out_of_range range("o");
    EXPECT_EQ(type_name(runtime), "std::runtime_error");
    EXPECT_EQ(type_name(range), "std::out_of_range");
    // Through a reference to the base: the object's own type, not the static one.
    const LocalError local("l");
    const std::exception& as_base = local;
    EXPECT_NE(type_name(as_base).find("LocalError"), std::string::npos) << type_name(as_base);
}

}  // namespace
}  // namespace qex
