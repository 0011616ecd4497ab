// SPDX-License-Identifier: GPL-3.0-or-later
// Every desktop facility without a desktop: capture and hotkeys fail with a text that says
// why, styling reports that nothing took effect; nothing crashes or ends the process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/desktop_capture.hpp"
#include "platform/global_hotkeys.hpp"
#include "platform/window_style.hpp"
#include "platform/window_list.hpp"
#include "platform/window_theme.hpp"

namespace {

// Sets DISPLAY (or removes it, for nothing) for the life of the object.
class DisplayVariable {
public:
    explicit DisplayVariable(std::optional<std::string> value) {
        // The old value is copied into a string at once, because the pointer from getenv may no
        // longer be valid after the setenv or unsetenv below.
        if (const char* old = getenv("DISPLAY")) _old = old;
        if (value) setenv("DISPLAY", value->c_str(), 1);
        else unsetenv("DISPLAY");
    }
    // An empty _old means DISPLAY was not set before, so it is removed again rather than left as
    // an empty string. This also runs when FAIL returns early or an exception leaves the test.
    ~DisplayVariable() {
        if (_old) setenv("DISPLAY", _old->c_str(), 1);
        else unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> _old;
};

struct NoDisplayCase {
    const char* name;
    // With nullopt the variable is removed, which is a different case from a name that no server
    // answers to.
    std::optional<std::string> display;
    const char* expected_text;
};

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

}  // namespace

TEST_P(NoDisplay, CaptureFailsToOpenWithTheReason) {
    // Declared before the facility is opened, so that the open already sees the changed DISPLAY.
    DisplayVariable display(GetParam().display);
    try {
        qex::DesktopCapture::open();
        FAIL() << "capture opened without a display";
    } catch (const qex::CaptureError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().expected_text);
    }
}

TEST_P(NoDisplay, HotkeysAreNotPresentRatherThanRefused) {
    DisplayVariable display(GetParam().display);
    try {
        qex::GlobalHotkeys hotkeys;
        FAIL() << "hotkeys started without a display";
    } catch (const qex::HotkeysNotPresent& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().expected_text);
    }
}

TEST_P(NoDisplay, StylingReportsThatNothingTookEffect) {
    DisplayVariable display(GetParam().display);
    qex::WindowStyler styler;
    EXPECT_FALSE(styler.available());
    EXPECT_EQ(styler.find_by_title("QEX v4", 0.05), 0u);
    // The number need not belong to a window, since there is no server to look it up on.
    const qex::NativeWindow some_window = 0x200001;
    EXPECT_FALSE(styler.set_click_through(some_window));
    EXPECT_FALSE(styler.set_topmost(some_window));
    EXPECT_FALSE(styler.set_opaque(some_window));
    EXPECT_FALSE(styler.exclude_from_capture(some_window));
    EXPECT_FALSE(qex::set_dark_title_bar(some_window));
    EXPECT_TRUE(qex::list_top_level_windows().empty());
}

// The second case relies on no X server running as display 5917. The names become part of the test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Platform, NoDisplay,
    ::testing::Values(
        NoDisplayCase{"Unset", std::nullopt, "no X display (DISPLAY is not set)"},
        NoDisplayCase{"NoServer", std::string(":5917"), "cannot connect to the X display \":5917\""}),
    [](const auto& info) { return std::string(info.param.name); });
