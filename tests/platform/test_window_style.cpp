// SPDX-License-Identifier: GPL-3.0-or-later
// Window styling against a private X server: finding windows by title, click-through proven by
// where xdotool's clicks arrive, topmost, opacity and the dark title-bar request read back
// from the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/window_style.hpp"
#include "platform/window_theme.hpp"
#include "tests/support/test_game.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (None, Status...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using qex::test::TestGame;
using qex::test::XvfbServer;

// A connection of the test's own, to make windows and read what the styler did.
class Inspector {
public:
    // The connection is separate from the styler's, so what is read here is what the server holds
    // and not something the styler remembers.
    explicit Inspector(const XvfbServer& server) : _display(XOpenDisplay(server.display().c_str())) {}
    ~Inspector() {
        if (_display != nullptr) XCloseDisplay(_display);
    }
    Display* get() const { return _display; }

    // Reads a property of 32-bit items, which serves for atoms as well as cardinals. Xlib delivers
    // such items as an array of unsigned long, whatever the width of long, hence the cast. A
    // missing property, another type or another format gives an empty vector, and at most 64 items
    // are read.
    std::vector<unsigned long> cardinals(Window window, const char* property, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(_display, window, XInternAtom(_display, property, False), 0, 64,
                               False, type, &actual, &format, &count, &remaining, &data) == Success &&
            data != nullptr && format == 32) {
            auto* longs = reinterpret_cast<unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        // Xlib allocates the buffer and the caller frees it, also when the format was not the
        // wanted one.
        if (data != nullptr) XFree(data);
        return values;
    }

    // Accepts a property of whatever type as long as its items are bytes, since text may be stored
    // as STRING or UTF8_STRING. The length limit counts 32-bit units, so 64 means up to 256 bytes.
    // A missing property gives an empty string.
    std::string text(Window window, const char* property) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        std::string value;
        if (XGetWindowProperty(_display, window, XInternAtom(_display, property, False), 0, 64,
                               False, AnyPropertyType, &actual, &format, &count, &remaining,
                               &data) == Success &&
            data != nullptr && format == 8)
            value.assign(reinterpret_cast<char*>(data), count);
        if (data != nullptr) XFree(data);
        return value;
    }

    // The root window's children as XQueryTree returns them, bottom-most first, so back() is the
    // window in front.
    std::vector<Window> stacking() {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<Window> order;
        if (XQueryTree(_display, DefaultRootWindow(_display), &root_return, &parent, &children, &count) &&
            children != nullptr)
            order.assign(children, children + count);
        if (children != nullptr) XFree(children);
        return order;
    }

private:
    Display* _display;
};

// Packs position and size into one value, so that a single comparison checks all four and a
// failure prints them together.
std::array<int, 4> geometry(const XWindowAttributes& a) { return {a.x, a.y, a.width, a.height}; }

// Each test gets a fresh server of its own. WindowStyler is constructed without naming a server,
// so use() has to run before a test body creates one.
class WindowStyleTest : public ::testing::Test {
protected:
    WindowStyleTest() : _server(640, 480) { _server.use(); }
    XvfbServer _server;
};

}  // namespace

TEST_F(WindowStyleTest, ClickThroughSendsClicksToTheWindowBeneath) {
    // Both windows are as large as the screen and the overlay is created second, so it hides the
    // game completely and the point 320,240 lies inside both.
    TestGame game(_server, {"--width", "640", "--height", "480", "--title", "Game Below"});
    TestGame overlay(_server, {"--width", "640", "--height", "480", "--title", "QEX v4"});
    const std::string click = "click 1 320 240\n";

    // Unstyled, the window in front takes the click.
    ASSERT_EQ(qex::test::xdotool(_server, {"mousemove", "320", "240", "click", "1"}), 0);
    // This first click is the control: it shows that the overlay does take clicks before styling,
    // without which the later result would prove nothing.
    ASSERT_TRUE(qex::test::eventually([&] { return overlay.count(click) == 1; }));
    EXPECT_EQ(game.count(click), 0);

    qex::WindowStyler styler;
    ASSERT_TRUE(styler.available());
    const qex::NativeWindow window = styler.find_by_title("QEX v4");
    ASSERT_EQ(window, overlay.window());
    ASSERT_TRUE(styler.set_click_through(window));

    ASSERT_EQ(qex::test::xdotool(_server, {"mousemove", "320", "240", "click", "1"}), 0);
    // Waiting for the game to log the click comes first; only then does an unchanged overlay count
    // mean that the click went past it. The 1 expected there is the control click from before.
    ASSERT_TRUE(qex::test::eventually([&] { return game.count(click) == 1; }))
        << "the click did not reach the window beneath";
    EXPECT_EQ(overlay.count(click), 1) << "the styled window still takes clicks";
}

TEST_F(WindowStyleTest, TopmostRaisesTheWindowAndRecordsTheAboveState) {
    TestGame first(_server, {"--title", "Raise Me"});
    TestGame second(_server, {"--title", "Other"});
    Inspector inspector(_server);
    // The window made last starts in front, so finding the first one there later can only come
    // from raising it.
    ASSERT_EQ(inspector.stacking().back(), second.window());

    qex::WindowStyler styler;
    ASSERT_TRUE(styler.set_topmost(first.window()));
    XSync(inspector.get(), False);
    EXPECT_EQ(inspector.stacking().back(), first.window());
    // _NET_WM_STATE is a list of atoms; counting the wanted one, instead of comparing the whole
    // list, leaves room for other states.
    const auto state = inspector.cardinals(first.window(), "_NET_WM_STATE", XA_ATOM);
    const Atom above = XInternAtom(inspector.get(), "_NET_WM_STATE_ABOVE", False);
    EXPECT_EQ(std::count(state.begin(), state.end(), above), 1);
    // Asking twice keeps one entry.
    ASSERT_TRUE(styler.set_topmost(first.window()));
    const auto again = inspector.cardinals(first.window(), "_NET_WM_STATE", XA_ATOM);
    EXPECT_EQ(std::count(again.begin(), again.end(), above), 1);
}

TEST_F(WindowStyleTest, FindsTitlesFromEitherNamePropertyAtAnyDepthAndStylesTheFrameToo) {
    Inspector inspector(_server);
    Display* display = inspector.get();
    const Window root = DefaultRootWindow(display);
    // A window with only the old WM_NAME, and one with only the UTF-8 _NET_WM_NAME, inside a
    // frame as a window manager would put it.
    Window legacy = XCreateSimpleWindow(display, root, 0, 0, 50, 50, 0, 0, 0);
    XStoreName(display, legacy, "Old Style Name");
    Window frame = XCreateSimpleWindow(display, root, 60, 0, 120, 120, 0, 0, 0);
    // The client is a child of the frame and not of the root, so a search through the root's
    // direct children alone would miss it.
    Window client = XCreateSimpleWindow(display, frame, 5, 5, 100, 100, 0, 0, 0);
    const std::string utf8_title = "Überlagerung \xe2\x9c\x93";
    // The element count is in bytes, not characters; the title has multi-byte characters, so the
    // two differ.
    XChangeProperty(display, client, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8_title.data()), int(utf8_title.size()));
    XMapWindow(display, legacy);
    XMapWindow(display, client);
    XMapWindow(display, frame);
    // The styler looks through another connection, so the server must have handled these requests
    // before the search starts.
    XSync(display, False);

    qex::WindowStyler styler;
    EXPECT_EQ(styler.find_by_title("Old Style Name"), legacy);
    EXPECT_EQ(styler.find_by_title(utf8_title), client);
    EXPECT_EQ(styler.find_by_title("Old Style"), 0u) << "titles match whole";
    // The short limit keeps a search that is bound to fail from waiting long.
    EXPECT_EQ(styler.find_by_title("No Such Window", 0.1), 0u);

    ASSERT_TRUE(styler.set_opaque(client));
    // A compositor reads the opacity from the top-level window, which is the frame here, so
    // setting it on the client alone would have no effect. The mask drops the upper half of a
    // 64-bit long, which Xlib may fill by sign extension.
    for (Window w : {client, frame}) {
        const auto opacity = inspector.cardinals(w, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL);
        ASSERT_EQ(opacity.size(), 1u);
        EXPECT_EQ(opacity[0] & 0xFFFFFFFFul, 0xFFFFFFFFul);  // 32-bit items come as longs
    }
}

// With no window manager to act on a fullscreen request, the window itself has to be moved and
// resized: from 200x100 at 30,40 to 640x480 at 0,0.
TEST_F(WindowStyleTest, CoverScreenPlacesTheWindowOverTheWholeScreenWithoutAWindowManager) {
    TestGame window(_server, {"--width", "200", "--height", "100", "--x", "30", "--y", "40"});
    qex::WindowStyler styler;
    ASSERT_TRUE(styler.cover_screen(window.window()));
    Inspector inspector(_server);
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(inspector.get(), window.window(), &attributes), 0);
    EXPECT_EQ(geometry(attributes), (std::array<int, 4>{0, 0, 640, 480}));
}

TEST_F(WindowStyleTest, FindWaitsForAWindowThatAppearsLater) {
    std::unique_ptr<TestGame> late;
    // The window is created on a second thread because find_by_title blocks this one while it
    // waits.
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        late = std::make_unique<TestGame>(_server, std::vector<std::string>{"--title", "Late Window"});
    });
    qex::WindowStyler styler;
    const qex::NativeWindow found = styler.find_by_title("Late Window", 120.0);
    // The search can succeed before make_unique has returned, since the window is on the server by
    // then. Joining first makes sure that late is assigned and visible to this thread.
    starter.join();
    EXPECT_EQ(found, late->window());
}

// Xlib's default error handler ends the process on a BadWindow error, so these calls must both
// survive the bad id and return false for it.
TEST_F(WindowStyleTest, OperationsOnAMissingWindowReportFailure) {
    qex::WindowStyler styler;
    const qex::NativeWindow missing = 0x3fffff0;
    EXPECT_FALSE(styler.set_click_through(missing));
    EXPECT_FALSE(styler.set_topmost(missing));
    EXPECT_FALSE(styler.set_opaque(missing));
    EXPECT_FALSE(styler.exclude_from_capture(missing));
    EXPECT_FALSE(qex::set_dark_title_bar(missing));
}

TEST_F(WindowStyleTest, DarkTitleBarSetsTheThemeVariant) {
    TestGame window(_server, {"--title", "Panel"});
    ASSERT_TRUE(qex::set_dark_title_bar(window.window()));
    Inspector inspector(_server);
    // Only the bytes of the value are compared; the property's type is not checked.
    EXPECT_EQ(inspector.text(window.window(), "_GTK_THEME_VARIANT"), "dark");
}
