// SPDX-License-Identifier: GPL-3.0-or-later
// corvanta as a user runs it: on a private X server with a tray host (trayer), driven with
// xdotool, looked at through screenshots of the screen. Screenshots are kept under
// test-artifacts/app/ in the build directory.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/theme.hpp"
#include "core/base_dir.hpp"
#include "core/frame_types.hpp"
#include "banner_text.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (Bool, Status, None) collide with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qex {
namespace {

using test::ChildProcess;
using Seconds = ChildProcess::Seconds;
namespace fs = std::filesystem;

constexpr int SCREEN_W = 1280;
constexpr int SCREEN_H = 1024;
// Where the panel lands: centred, divisions rounded down.
constexpr int PANEL_X = (SCREEN_W - 480) / 2;
constexpr int PANEL_Y = (SCREEN_H - 720) / 2;
// Layout positions inside the panel that do not depend on fonts: the status card starts below
// the 50 px title bar, its 1 px separator and the content area's 16 px top spacing; its left
// border lies at the content area's 24 px side spacing.
constexpr int CARD_TOP = 50 + 1 + 16;
constexpr int CARD_LEFT = 24;

const std::string& BANNER = test::CORVANTA_BANNER;

// Deadline for anything the program does on its own time (start, paint, load the engine, end):
// generous, since a loaded machine does all of it late; a wait ends as soon as its condition holds.
constexpr double LONG_WAIT_S = 120.0;

fs::path artifacts() {
    fs::path dir = QEX_APP_ARTIFACTS;
    fs::create_directories(dir);
    return dir;
}

// A connection of the test's own to the server.
class XClient {
public:
    explicit XClient(const std::string& display) : _d(XOpenDisplay(display.c_str())) {
        if (!_d) throw std::runtime_error("cannot open " + display);
    }
    ~XClient() { XCloseDisplay(_d); }
    Display* get() const { return _d; }

    std::optional<std::string> text_property(Window w, const char* name) {
        Atom atom = XInternAtom(_d, name, False);
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(_d, w, atom, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after,
                               &data) != Success ||
            !data)
            return std::nullopt;
        std::string value(reinterpret_cast<char*>(data), n);
        XFree(data);
        return value;
    }
    std::string title(Window w) {
        if (auto net = text_property(w, "_NET_WM_NAME")) return *net;
        return text_property(w, "WM_NAME").value_or("");
    }
    std::string wm_class(Window w) {
        XClassHint hint{};
        if (!XGetClassHint(_d, w, &hint)) return "";
        std::string value = std::string(hint.res_name ? hint.res_name : "") + "/" +
                            (hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return value;
    }
    std::vector<Window> children(Window w) {
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (XQueryTree(_d, w, &root, &parent, &kids, &n) && kids) {
            out.assign(kids, kids + n);
            XFree(kids);
        }
        return out;
    }
    // Depth-first walk from `top`, every window below it.
    std::vector<Window> descendants(Window top) {
        std::vector<Window> out;
        for (Window c : children(top)) {
            out.push_back(c);
            for (Window d : descendants(c)) out.push_back(d);
        }
        return out;
    }
    Window root() const { return DefaultRootWindow(_d); }
    bool viewable(Window w) {
        XWindowAttributes a;
        return XGetWindowAttributes(_d, w, &a) && a.map_state == IsViewable;
    }
    // Mapped window with this title, or 0.
    Window find_titled(const std::string& title) {
        for (Window w : descendants(root()))
            if (viewable(w) && this->title(w) == title) return w;
        return 0;
    }
    QRect geometry(Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(_d, w, &a)) return {};
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(_d, w, root(), 0, 0, &x, &y, &child);
        return QRect(x, y, a.width, a.height);
    }
    QImage screenshot() {
        XWindowAttributes a;
        XGetWindowAttributes(_d, root(), &a);
        XImage* image = XGetImage(_d, root(), 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        QImage out(a.width, a.height, QImage::Format_RGB32);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) out.setPixel(x, y, QRgb(0xFF000000u | XGetPixel(image, x, y)));
        XDestroyImage(image);
        return out;
    }

private:
    Display* _d;
};

std::string hex(const char* theme_color) {
    return QColor(theme_color).name().toStdString();
}

// The panel's pixel at (x, y) of its own area.
std::string panel_pixel(const QImage& shot, int x, int y) {
    return shot.pixelColor(PANEL_X + x, PANEL_Y + y).name().toStdString();
}

int count_color(const QImage& shot, QRect area, const char* color) {
    const QColor want(color);
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) n += shot.pixelColor(x, y) == want;
    return n;
}

bool wait_for(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + Seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// One X server, optionally with trayer docked at the top right, and corvanta on it.
class CorvantaSession {
public:
    struct Options {
        bool tray_host = true;
        std::string vulkan_dir = QEX_VULKAN_ANSWERS_DIR;
        std::string program = QEX_CORVANTA_EXE;
        bool start_minimised = false;  // written into the default profile
    };

    explicit CorvantaSession(Options options) : server(SCREEN_W, SCREEN_H) {
        x = std::make_unique<XClient>(server.display());
        runtime_dir = fs::temp_directory_path() / ("corvanta-test-" + std::to_string(getpid()));
        fs::create_directories(runtime_dir);
        fs::permissions(runtime_dir, fs::perms::owner_all);
        if (options.tray_host) {
            tray = std::make_unique<ChildProcess>(
                std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                         "pixel", "--width", "120", "--heighttype", "pixel",
                                         "--height", "32", "--SetDockType", "false"},
                server.env());
            if (!wait_for([&] { return tray_panel() != 0; }, LONG_WAIT_S))
                throw std::runtime_error("trayer did not come up: " + tray->errors());
        }
        auto env = server.env();
        env["LD_LIBRARY_PATH"] = options.vulkan_dir;
        env["XDG_RUNTIME_DIR"] = runtime_dir.string();
        // The panel remembers the demo as the last choice: START runs the demo engine.
        env["XDG_CONFIG_HOME"] = (runtime_dir / "config").string();
        fs::create_directories(runtime_dir / "config" / "corvanta");
        std::ofstream(runtime_dir / "config" / "corvanta" / "panel.ini") << "[last]\ngame=demo\n";
        if (options.start_minimised) {
            fs::create_directories(runtime_dir / "config" / "corvanta" / "profiles");
            std::ofstream(runtime_dir / "config" / "corvanta" / "profiles" / "default.toml") << "start_minimised = true\n";
        }
        program = std::make_unique<ChildProcess>(std::vector<std::string>{options.program}, env);
        if (options.start_minimised) return;  // the panel waits in the tray
        if (!wait_for([&] { return (panel = x->find_titled("CORVANTA")) != 0; }, LONG_WAIT_S))
            throw std::runtime_error("the panel did not appear: " + program->output() + program->errors());
    }
    ~CorvantaSession() {
        program.reset();
        tray.reset();
        std::error_code ignored;
        fs::remove_all(runtime_dir, ignored);
    }

    Window tray_panel() {
        for (Window w : x->children(x->root()))
            if (x->wm_class(w) == "panel/trayer" && x->viewable(w)) return w;
        return 0;
    }

    int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return test::run_program(args, server.env());
    }
    void focus_panel() { xdotool({"windowfocus", "--sync", std::to_string(panel)}); }
    void key(const std::string& name) {
        focus_panel();
        xdotool({"key", name});
    }
    void click(int panel_x, int panel_y) {
        xdotool({"mousemove", std::to_string(PANEL_X + panel_x), std::to_string(PANEL_Y + panel_y),
                 "click", "1"});
    }
    // The status card's left border: stroke when inactive or loading, success when active.
    std::string card_border() { return panel_pixel(x->screenshot(), CARD_LEFT, CARD_TOP + 30); }
    bool wait_border(const char* color, double seconds) {
        return wait_for([&] { return card_border() == hex(color); }, seconds);
    }
    void click_start() { click(400, CARD_TOP + 30); }
    // Waits until the panel shows its inactive look (the gold START button) or, with `active`,
    // its active one (the red STOP button).
    bool wait_look(bool active) {
        const QRect status_right(PANEL_X + 240, PANEL_Y + CARD_TOP, 216, 58);
        return wait_for([&] {
            const QImage shot = x->screenshot();
            return panel_pixel(shot, 5, 715) == hex(THEME.bg_deepest) &&
                   count_color(shot, status_right, active ? THEME.error : THEME.gold_main) > 1000;
        }, LONG_WAIT_S);
    }
    // x of the About button's middle, found on the button row at panel height `row_y`.
    std::optional<QPoint> about_button() {
        const QImage shot = x->screenshot();
        for (int y = 700; y > CARD_TOP; --y) {
            if (panel_pixel(shot, CARD_LEFT + 2, y) != hex(THEME.bg_elevated)) continue;
            int right = 456;
            while (right > CARD_LEFT && panel_pixel(shot, right, y) != hex(THEME.bg_elevated)) --right;
            return QPoint(right - 12, y);
        }
        return std::nullopt;
    }
    std::optional<int> wait_exit(double seconds) { return program->wait(Seconds(seconds)); }

    test::XvfbServer server;
    std::unique_ptr<XClient> x;
    fs::path runtime_dir;
    std::unique_ptr<ChildProcess> tray;
    std::unique_ptr<ChildProcess> program;
    Window panel = 0;
};

void expect_inactive_look(const QImage& shot) {
    EXPECT_EQ(panel_pixel(shot, 5, 5), hex(THEME.bg_deepest)) << "title bar";
    EXPECT_EQ(panel_pixel(shot, 240, 50), hex(THEME.stroke)) << "separator";
    EXPECT_EQ(panel_pixel(shot, 10, 60), hex(THEME.bg_deep)) << "background";
    EXPECT_EQ(panel_pixel(shot, CARD_LEFT, CARD_TOP + 30), hex(THEME.stroke)) << "card border";
    EXPECT_EQ(panel_pixel(shot, CARD_LEFT + 4, CARD_TOP + 4), hex(THEME.bg_card)) << "card";
    EXPECT_EQ(panel_pixel(shot, 5, 715), hex(THEME.bg_deepest)) << "footer";
    const QRect status_right(PANEL_X + 240, PANEL_Y + CARD_TOP, 216, 58);
    EXPECT_GT(count_color(shot, status_right, THEME.gold_main), 1000) << "the gold START button";
    EXPECT_EQ(count_color(shot, status_right, THEME.error), 0);
}

TEST(CorvantaOnX11, SessionFromStartToEscape) {
    CorvantaSession s({});
    // Console: banner, configuration, the chain's line and the level it chose.
    ASSERT_TRUE(s.program->wait_for_output("[CORVANTA]", Seconds(LONG_WAIT_S)));
    ASSERT_TRUE(s.program->wait_for_output("\n", Seconds(LONG_WAIT_S), s.program->output().find("[CORVANTA]")));
    EXPECT_EQ(s.program->output(),
              BANNER + "[CONFIG] ULTRA [Vulkan]\n[CONFIG] DLL: True\n"
                       "  [VulkanCore] Vulkan compute ready on: Vulkan 1.3.275\n"
                       "[CORVANTA] Pipeline: V5 (Vulkan 1.3.275)\n");

    // The window: centred, 480 x 720, dark title bar requested, named by the program.
    EXPECT_EQ(s.x->geometry(s.panel), QRect(PANEL_X, PANEL_Y, 480, 720));
    EXPECT_TRUE(wait_for([&] {
        return s.x->text_property(s.panel, "_GTK_THEME_VARIANT").value_or("") == "dark";
    }, LONG_WAIT_S)) << "no dark title bar requested";
    EXPECT_EQ(s.x->wm_class(s.panel), "corvanta/corvanta");

    // The tray icon docks into trayer and shows the gold diamond.
    Window icon = 0;
    ASSERT_TRUE(wait_for([&] {
        for (Window w : s.x->descendants(s.tray_panel()))
            if (s.x->wm_class(w) == "corvanta/corvanta" && s.x->viewable(w)) icon = w;
        return icon != 0;
    }, LONG_WAIT_S)) << "no docked icon";
    // Its place is read again each time: trayer maps a docked icon before it has laid it out
    // (seen at y = -1 on a busy machine), then moves it into the panel.
    QRect icon_area;
    QImage shot;
    wait_for([&] {
        icon_area = s.x->geometry(icon);
        shot = s.x->screenshot();
        return count_color(shot, icon_area, THEME.gold_main) > 20 && panel_pixel(shot, 5, 715) == hex(THEME.bg_deepest);
    }, LONG_WAIT_S);
    EXPECT_GT(count_color(shot, icon_area, THEME.gold_main), 20) << "icon at " << icon_area.x() << "," << icon_area.y();

    expect_inactive_look(shot);
    shot.save(QString::fromStdString((artifacts() / "panel_inactive.png").string()));

    // START: the loading look, then ACTIVE with live figures.
    s.click_start();
    ASSERT_TRUE(s.wait_border(THEME.success, LONG_WAIT_S)) << s.program->output() << s.program->errors();
    // The engine's core reports itself on the console (a pipe here) while the program runs,
    // not only when it ends.
    EXPECT_TRUE(s.program->wait_for_output("[TurboCore]", Seconds(LONG_WAIT_S))) << s.program->output();
    // A few seconds of live figures on the picture.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    s.wait_look(true);
    shot = s.x->screenshot();
    shot.save(QString::fromStdString((artifacts() / "panel_active.png").string()));
    const QRect status_right(PANEL_X + 240, PANEL_Y + CARD_TOP, 216, 58);
    EXPECT_GT(count_color(shot, status_right, THEME.error), 1000) << "the red STOP button";
    EXPECT_EQ(count_color(shot, status_right, THEME.gold_main), 0);
    EXPECT_GT(count_color(shot, QRect(PANEL_X + CARD_LEFT, PANEL_Y + CARD_TOP, 120, 58), THEME.success), 100)
        << "green dot and status text";
    EXPECT_EQ(panel_pixel(shot, 5, 5), hex(THEME.bg_deepest));

    // F9 switches off again.
    s.key("F9");
    ASSERT_TRUE(s.wait_border(THEME.stroke, LONG_WAIT_S));
    s.wait_look(false);
    expect_inactive_look(s.x->screenshot());

    // About opens a window of its own, with a dark title bar.
    std::optional<QPoint> about_button;
    wait_for([&] { return (about_button = s.about_button()).has_value(); }, LONG_WAIT_S);
    ASSERT_TRUE(about_button.has_value());
    s.click(about_button->x(), about_button->y());
    Window about = 0;
    ASSERT_TRUE(wait_for([&] { return (about = s.x->find_titled("About CORVANTA")) != 0; }, LONG_WAIT_S));
    EXPECT_EQ(s.x->geometry(about).size(), QSize(360, 280));
    EXPECT_TRUE(wait_for([&] {
        return s.x->text_property(about, "_GTK_THEME_VARIANT").value_or("") == "dark";
    }, LONG_WAIT_S)) << "no dark title bar requested for About";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.x->screenshot().save(QString::fromStdString((artifacts() / "about.png").string()));

    // Escape on the panel ends the program, About window and all.
    s.key("Escape");
    EXPECT_EQ(s.wait_exit(LONG_WAIT_S), 0) << s.program->errors();
    EXPECT_EQ(s.x->find_titled("About CORVANTA"), 0u);
}

TEST(CorvantaOnX11, ClosingWhileTheEngineRunsOrLoadsEndsCleanly) {
    {
        CorvantaSession s({});
        s.click_start();
        ASSERT_TRUE(s.wait_border(THEME.success, LONG_WAIT_S));
        s.key("Escape");
        EXPECT_EQ(s.wait_exit(LONG_WAIT_S), 0) << s.program->errors();
        EXPECT_EQ(s.program->errors().find("rror"), std::string::npos) << s.program->errors();
    }
    {
        // Escape right after START: the window closes while the models load.
        CorvantaSession s({});
        s.focus_panel();
        s.click_start();
        s.xdotool({"key", "Escape"});
        EXPECT_EQ(s.wait_exit(LONG_WAIT_S), 0) << s.program->errors();
    }
}

TEST(CorvantaOnX11, LevelOutcomesOpenTheSamePanel) {
    struct Outcome {
        std::string name;
        bool with_native;
        std::string line;
    };
    const std::vector<Outcome> outcomes = {
        {"vulkan", true, "[CORVANTA] Pipeline: V5 (Vulkan 1.3.275)\n"},
        {"native", true, "[CORVANTA] Pipeline: V5 (AVX2 DLL (fallback))\n"},
        {"neither", false, "[CORVANTA] V5 init failed, fallback to V4\n"},
    };
    // A copy of the program in a directory without the native library.
    const fs::path bare = fs::temp_directory_path() / ("corvanta-bare-" + std::to_string(getpid()));
    fs::create_directories(bare);
    fs::copy_file(QEX_CORVANTA_EXE, bare / "corvanta", fs::copy_options::overwrite_existing);
    fs::copy_file(base_directory() / "libonnxruntime.so.1", bare / "libonnxruntime.so.1",
                  fs::copy_options::overwrite_existing);

    std::optional<QImage> first_title, first_footer;
    for (const Outcome& o : outcomes) {
#if !QEX_HAVE_NATIVE
        if (o.name == "native") continue;
#endif
        CorvantaSession::Options options;
        options.vulkan_dir = o.name == "vulkan" ? QEX_VULKAN_ANSWERS_DIR : QEX_VULKAN_SILENT_DIR;
        if (!o.with_native) options.program = (bare / "corvanta").string();
        CorvantaSession s(options);
        EXPECT_TRUE(s.program->wait_for_output(o.line, Seconds(LONG_WAIT_S))) << o.name << ":\n" << s.program->output();
        s.wait_look(false);
        const QImage shot = s.x->screenshot();
        const QImage title = shot.copy(PANEL_X, PANEL_Y, 480, 50);
        const QImage footer = shot.copy(PANEL_X, PANEL_Y + 720 - 32, 480, 32);
        if (!first_title) {
            first_title = title;
            first_footer = footer;
        } else {
            EXPECT_TRUE(title == *first_title) << o.name << ": badge differs";
            EXPECT_TRUE(footer == *first_footer) << o.name << ": footer differs";
        }
        s.key("Escape");
        EXPECT_EQ(s.wait_exit(LONG_WAIT_S), 0) << o.name;
    }
    std::error_code ignored;
    fs::remove_all(bare, ignored);
}

TEST(CorvantaOnX11, WithoutATrayHostNothingIsPrinted) {
    CorvantaSession::Options options;
    options.tray_host = false;
    CorvantaSession s(options);
    s.wait_look(false);
    expect_inactive_look(s.x->screenshot());
    s.key("F9");
    ASSERT_TRUE(s.wait_border(THEME.success, LONG_WAIT_S));
    s.key("Escape");
    EXPECT_EQ(s.wait_exit(LONG_WAIT_S), 0);
    EXPECT_EQ(s.program->errors(), "");
}

TEST(CorvantaOnX11, StartedMinimisedThePanelWaitsInTheTray) {
    CorvantaSession::Options options;
    options.start_minimised = true;
    CorvantaSession s(options);
    Window icon = 0;
    ASSERT_TRUE(wait_for([&] {
        for (Window w : s.x->descendants(s.tray_panel()))
            if (s.x->wm_class(w) == "corvanta/corvanta" && s.x->viewable(w)) icon = w;
        return icon != 0;
    }, LONG_WAIT_S)) << s.program->output() << s.program->errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(s.x->find_titled("CORVANTA"), 0u) << "no panel window shown";
    s.program->signal(SIGTERM);
    s.wait_exit(LONG_WAIT_S);
}

TEST(CorvantaOnX11, RunTestsOpensATerminalWithTheTestSuite) {
    CorvantaSession s({});
    s.wait_look(false);
    std::optional<QPoint> about;
    wait_for([&] { return (about = s.about_button()).has_value(); }, LONG_WAIT_S);
    ASSERT_TRUE(about.has_value());
    // "Run Tests" is the button left of About: scan left from About's left edge for it.
    const QImage shot = s.x->screenshot();
    int x = about->x();
    while (x > 0 && panel_pixel(shot, x, about->y()) == hex(THEME.bg_elevated)) --x;  // About's left edge
    while (x > 0 && panel_pixel(shot, x, about->y()) != hex(THEME.bg_elevated)) --x;  // the gap
    ASSERT_GT(x, 12) << "no button left of About";
    s.click(x - 12, about->y());
    Window terminal = 0;
    EXPECT_TRUE(wait_for([&] {
        for (Window w : s.x->children(s.x->root()))
            if (s.x->viewable(w) && s.x->wm_class(w).find("term") != std::string::npos) terminal = w;
        return terminal != 0;
    }, LONG_WAIT_S)) << "no terminal window after a click at (" << x - 12 << ", " << about->y()
                     << ")\n" << s.program->output() << s.program->errors();
    EXPECT_TRUE(s.x->viewable(s.panel)) << "the panel goes on";
    s.key("Escape");
    EXPECT_EQ(s.wait_exit(LONG_WAIT_S), 0);
}

// CPU time of the process (all threads) and of its main (GUI) thread, in seconds.
std::pair<double, double> cpu_seconds(pid_t pid) {
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        std::vector<std::string> v;
        while (fields >> f) v.push_back(f);
        return (std::stod(v.at(11)) + std::stod(v.at(12))) / double(sysconf(_SC_CLK_TCK));
    };
    const std::string base = "/proc/" + std::to_string(pid);
    return {read(base + "/stat"), read(base + "/task/" + std::to_string(pid) + "/stat")};
}

TEST(CorvantaOnX11, CpuUseIdleAndActive) {
    // Prints the figures over 5 s idle and 5 s active; the check is that the engine really
    // computes in the program: once active, the process uses half a second of CPU, however long
    // a loaded machine takes to give it that.
    CorvantaSession s({});
    constexpr double WINDOW_S = 5.0;
    auto print = [&](const char* what, std::pair<double, double> from, std::chrono::steady_clock::time_point t0) {
        const auto [p1, g1] = cpu_seconds(s.program->pid());
        const double wall = Seconds(std::chrono::steady_clock::now() - t0).count();
        std::printf("  [cpu] %-7s process %6.1f %%  GUI thread %5.1f %%  (of one core, %.1f s)\n", what,
                    100.0 * (p1 - from.first) / wall, 100.0 * (g1 - from.second) / wall, wall);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto t0 = std::chrono::steady_clock::now();
    auto from = cpu_seconds(s.program->pid());
    std::this_thread::sleep_for(Seconds(WINDOW_S));
    print("idle", from, t0);

    s.click_start();
    ASSERT_TRUE(s.wait_border(THEME.success, LONG_WAIT_S)) << s.program->output() << s.program->errors();
    t0 = std::chrono::steady_clock::now();
    from = cpu_seconds(s.program->pid());
    std::this_thread::sleep_for(Seconds(WINDOW_S));
    print("active", from, t0);
    EXPECT_TRUE(wait_for([&] { return cpu_seconds(s.program->pid()).first - from.first > 0.5; }, LONG_WAIT_S))
        << "the demo engine did not compute";
    s.key("Escape");
    EXPECT_EQ(s.wait_exit(LONG_WAIT_S), 0);
}

}  // namespace
}  // namespace qex
