// SPDX-License-Identifier: GPL-3.0-or-later
// Capture through PipeWire and the desktop portal's ScreenCast on the test's own Wayland
// desktop with its session services (bus, PipeWire, WirePlumber, the portal and its wlroots
// backend). A native Wayland client (the test game) is cast through the real portal by the
// tests' build of the wlroots backend, which takes the compositor's shared-memory frames:
// Debian 12's own asks for dma-buf frames, which a software-rendering compositor cannot give,
// and so refuses every screen cast here (one case keeps that refusal). The PipeWire side is
// also fed from a PipeWire source of the test's own, whose frames are known exactly.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "platform/linux/desktop_capture_pipewire.hpp"
#include "tests/e2e/qex_session.hpp"
#include "tests/fixtures/frame_code.hpp"
#include "tests/support/desktop_services.hpp"

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;
constexpr int SOURCE_W = 1920;
constexpr int SOURCE_H = 1080;

using Clock = std::chrono::steady_clock;

// The test source on `services`' PipeWire, and its node id once it has one.
struct TestSource {
    explicit TestSource(const DesktopServices& services)
        : process({bin_program("qex_pipewire_source"), "--width", std::to_string(SOURCE_W), "--height",
                   std::to_string(SOURCE_H), "--fps", "60"},
                  services.env()) {
        const auto at = process.wait_for_output("node ", Seconds(30));
        const auto end = at ? process.wait_for_output("\n", Seconds(30), *at) : std::nullopt;
        if (!end) throw std::runtime_error("the PipeWire test source did not start: " + process.errors());
        node = uint32_t(std::stoul(process.output().substr(*at, *end - *at)));
    }
    ChildProcess process;
    uint32_t node = 0;
};

std::shared_ptr<DesktopCapture> capture_node(uint32_t node) {
    ScreenCastStream stream;
    stream.node = node;
    stream.width = SOURCE_W;
    stream.height = SOURCE_H;
    auto capture = open_pipewire_capture(stream, nullptr);
    capture->start(120);
    return capture;
}

// A frame as the source made it: one colour, green 100 and red 200; its blue, or -1.
int source_frame_blue(const cv::Mat& frame) {
    if (frame.cols != SOURCE_W || frame.rows != SOURCE_H || frame.type() != CV_8UC3) return -1;
    const cv::Vec3b first = frame.at<cv::Vec3b>(0, 0);
    if (first[1] != 100 || first[2] != 200) return -1;
    const cv::Mat expected(frame.size(), CV_8UC3, cv::Scalar(first[0], first[1], first[2]));
    return cv::norm(frame, expected, cv::NORM_INF) == 0.0 ? first[0] : -1;
}

// A desktop with its services, the test source, and a capturer of the source's node.
class ScreenCast : public ::testing::Test {
protected:
    WaylandDesktop desktop;
    DesktopServices services{desktop};
    TestSource source{services};
    std::shared_ptr<DesktopCapture> capture = (services.use(), capture_node(source.node));
};

TEST_F(ScreenCast, PipeWireFramesArriveAsTheSourceMadeThem) {
    int received = 0, wrong = 0, repeated = 0;
    int last_blue = -1;
    double first_at = 0.0, last_at = 0.0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (received < 120 && Clock::now() < deadline) {
        capture->wait_for_frame(0.5);
        const std::shared_ptr<const cv::Mat> frame = capture->latest_frame();
        if (!frame) continue;
        const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        if (received == 0) first_at = now;
        last_at = now;
        ++received;
        const int blue = source_frame_blue(*frame);
        if (blue < 0) ++wrong;
        if (blue == last_blue) ++repeated;
        last_blue = blue;
    }
    capture->stop();
    EXPECT_EQ(received, 120) << source.process.errors() << services.logs();
    EXPECT_EQ(wrong, 0) << "frames whose pixels are not the source's";
    EXPECT_EQ(repeated, 0) << "a frame handed out twice";
    if (received > 1)
        std::printf("[figure] PipeWire capture of a %dx%d source at 60 fps: %.1f frames/s received\n", SOURCE_W,
                    SOURCE_H, (received - 1) / (last_at - first_at));
}

TEST_F(ScreenCast, PipeWireGoneMidRunIsACaptureErrorThatSaysSo) {
    std::shared_ptr<const cv::Mat> frame;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!frame && Clock::now() < deadline) {
        capture->wait_for_frame(0.5);
        frame = capture->latest_frame();
    }
    ASSERT_NE(frame, nullptr);
    services.kill_pipewire();
    std::string failure;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (failure.empty() && Clock::now() < end) {
        capture->wait_for_frame(0.5);
        try {
            capture->latest_frame();
        } catch (const CaptureError& e) {
            failure = e.what();
        }
    }
    EXPECT_NE(failure.find("PipeWire"), std::string::npos) << failure;
    capture->stop();
}

// The test game as a native Wayland client, full screen on `desktop`; `still`: one picture.
struct WaylandGame {
    WaylandGame(const WaylandDesktop& desktop, bool still)
        : process(still ? std::vector<std::string>{bin_program("qex_wayland_game"), "--static"}
                        : std::vector<std::string>{bin_program("qex_wayland_game")},
                  desktop.env()) {
        if (!process.wait_for_output("ready ", Seconds(30)))
            throw std::runtime_error("the Wayland test game did not start: " + process.errors());
    }
    ChildProcess process;
};

// The frame number the test game wrote into `frame` (full screen at its own size), if readable.
std::optional<uint32_t> game_frame_number(const cv::Mat& frame) {
    return read_frame_code([&](int x, int y) { return int(frame.at<cv::Vec3b>(y, x)[1]); }, frame.cols, frame.rows);
}

// A desktop with its services and the tests' portal backend, and the test game on it.
class PortalCast : public ::testing::Test {
protected:
    explicit PortalCast(bool still = false) : game(desktop, still) { services.use(); }

    void SetUp() override {
        ASSERT_TRUE(services.portal_ready()) << "the desktop portal did not start";
        ASSERT_TRUE(game_on_screen()) << "the game is not shown";
    }

    // The file the restore token is kept in, under the services' configuration folder.
    std::filesystem::path token_file() const {
        return std::filesystem::path(services.env().at("XDG_CONFIG_HOME")) / "corvanta" / "screencast-restore-token";
    }

    std::shared_ptr<DesktopCapture> open_capture() {
        auto capture = DesktopCapture::open_screencast(token_file(), true);
        capture->start(60);
        return capture;
    }

    // True once grim shows the game, full screen, within a generous deadline.
    bool game_on_screen() const {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            const cv::Mat shot = desktop.screenshot();
            if (!shot.empty() && game_frame_number(shot)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The next frame of `capture` within `seconds`, or null.
    static std::shared_ptr<const cv::Mat> next_frame(DesktopCapture& capture, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            capture.wait_for_frame(0.5);
            if (auto frame = capture.latest_frame()) return frame;
        }
        return nullptr;
    }

    WaylandDesktop desktop;
    DesktopServices services{desktop, PortalBackend::shared_memory};
    WaylandGame game;
};

class PortalCastOfAStillPicture : public PortalCast {
protected:
    PortalCastOfAStillPicture() : PortalCast(true) {}
};

TEST_F(PortalCastOfAStillPicture, FramesMatchTheScreenAndTheRestoreTokenIsKept) {
    auto capture = open_capture();
    const auto frame = next_frame(*capture, 60.0);
    ASSERT_NE(frame, nullptr) << services.bus_log() << services.logs();
    const cv::Mat shot = desktop.screenshot();
    ASSERT_FALSE(shot.empty()) << "grim took no screenshot";
    ASSERT_EQ(frame->size(), shot.size());
    ASSERT_EQ(frame->type(), shot.type());
    EXPECT_EQ(cv::norm(*frame, shot, cv::NORM_INF), 0.0) << "the cast frame is not what the screen shows";
    EXPECT_EQ(game_frame_number(*frame), std::optional<uint32_t>(0u));
    capture->stop();

    // The desktop gave a token for the next run, and the next run hands it back.
    const std::string first = read_log(token_file());
    ASSERT_FALSE(first.empty()) << "no restore token kept in " << token_file();
    EXPECT_EQ(services.bus_log().find("restore data available"), std::string::npos) << services.bus_log();
    auto again = open_capture();
    EXPECT_NE(next_frame(*again, 60.0), nullptr);
    again->stop();
    EXPECT_NE(services.bus_log().find("restore data available"), std::string::npos)
        << "the second cast did not restore the first one's choice:\n" << services.bus_log();
    EXPECT_FALSE(read_log(token_file()).empty());
}

TEST_F(PortalCast, NativeClientFramesArriveInOrderAtFullSize) {
    auto capture = open_capture();
    constexpr int WANTED = 240;
    int received = 0, unreadable = 0, out_of_order = 0;
    std::optional<uint32_t> last;
    uint32_t first_number = 0;
    double first_at = 0.0, last_at = 0.0;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (received < WANTED && Clock::now() < deadline) {
        capture->wait_for_frame(0.5);
        const std::shared_ptr<const cv::Mat> frame = capture->latest_frame();
        if (!frame) continue;
        const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        ASSERT_EQ(frame->cols, desktop.width());
        ASSERT_EQ(frame->rows, desktop.height());
        const auto number = game_frame_number(*frame);
        if (!number) {
            ++unreadable;
            continue;
        }
        if (received == 0) {
            first_at = now;
            first_number = *number;
        }
        if (last && *number <= *last) ++out_of_order;
        last = number;
        last_at = now;
        ++received;
    }
    capture->stop();
    EXPECT_EQ(received, WANTED) << services.bus_log();
    EXPECT_EQ(unreadable, 0) << "frames that hold no whole picture of the game";
    EXPECT_EQ(out_of_order, 0) << "a frame handed out twice, or an older one after a newer";
    if (received > 1 && last)
        std::printf("[figure] portal capture of a native Wayland client at %dx%d: %.1f frames/s received, "
                    "%u of the game's %u frames\n",
                    desktop.width(), desktop.height(), (received - 1) / (last_at - first_at), unsigned(received),
                    *last - first_number + 1);
}

// qex captures through the portal in a run that shows nothing; PipeWire then goes away.
class PortalCastOfAStillPictureToQex : public PortalCastOfAStillPicture {};

TEST_F(PortalCastOfAStillPictureToQex, PipeWireGoneMidRunEndsTheRunWithOneLineItsReportAndStatus1) {
    auto qex = start_qex({"--real", "--capture", "portal", "--benchmark", "--duration", "300"}, services.env());
    ASSERT_TRUE(qex->wait_for_output("  QEX v4 is running!", Seconds(START_TIMEOUT + 60.0)))
        << qex->output() << "\n--- stderr ---\n" << qex->errors();
    EXPECT_NE(qex->output().find("  Screen: 1920x1080\n"), std::string::npos) << qex->output();
    services.kill_pipewire();
    const auto status = qex->wait(Seconds(120));
    const std::string out = qex->output();
    EXPECT_EQ(status, 1) << out << "\n--- stderr ---\n" << qex->errors();
    const size_t fatal = out.find("[FATAL] ");
    ASSERT_NE(fatal, std::string::npos) << out;
    const std::string line = out.substr(fatal, out.find('\n', fatal) - fatal);
    EXPECT_EQ(line.rfind("[FATAL] The Capture stage failed: ", 0), 0u) << line;
    EXPECT_NE(line.find("PipeWire"), std::string::npos) << line;
    EXPECT_EQ(out.find("[FATAL] ", fatal + 1), std::string::npos) << "one line only:\n" << out;
    EXPECT_NE(out.find("Session Report"), std::string::npos) << out;
}

// qex asked to capture through the portal: how its start-up ends.
struct PortalCase {
    const char* name;
    bool services;                   // the session bus, PipeWire and the portal run
    std::vector<std::string> args;   // besides --real --capture portal
    const char* fatal;               // the start of the one "[FATAL]" line
};

void PrintTo(const PortalCase& c, std::ostream* os) { *os << c.name; }

class PortalStartUp : public ::testing::TestWithParam<PortalCase> {};

TEST_P(PortalStartUp, EndsWithOneClearLineAndStatus1) {
    const PortalCase& c = GetParam();
    WaylandDesktop desktop;
    std::unique_ptr<DesktopServices> services;
    std::map<std::string, std::string> env = desktop.env();
    if (c.services) {
        services = std::make_unique<DesktopServices>(desktop);
        env = services->env();
        ASSERT_TRUE(services->portal_ready()) << "the desktop portal did not start";
    } else {
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (desktop.runtime_dir() / "no-bus").string();
    }
    std::vector<std::string> args{"--real", "--capture", "portal"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto qex = start_qex(args, env);
    const auto status = qex->wait(Seconds(START_TIMEOUT + 150.0));
    const std::string out = qex->output();
    EXPECT_EQ(status, 1) << out << "\n--- stderr ---\n" << qex->errors();
    EXPECT_NE(out.find("capture through the ScreenCast portal (PipeWire)\n"), std::string::npos) << out;
    const size_t fatal = out.find("[FATAL] ");
    ASSERT_NE(fatal, std::string::npos) << out;
    EXPECT_EQ(out.compare(fatal, std::strlen(c.fatal), c.fatal), 0) << out.substr(fatal);
    EXPECT_EQ(out.find("[FATAL] ", fatal + 1), std::string::npos) << "one line only:\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PortalStartUp,
    ::testing::Values(
        PortalCase{"NoSessionBus", false, {"--benchmark"},
                   "[FATAL] Screen capture init failed: no session D-Bus to reach the desktop portal"},
        PortalCase{"WholeOutputInARunThatShowsFrames", true, {"--duration", "5"},
                   "[FATAL] Screen capture init failed: the desktop's ScreenCast portal offers only whole-output "
                   "streams, which would hold our own overlay"},
        PortalCase{"ScreenCastRefused", true, {"--benchmark"},
                   "[FATAL] Screen capture init failed: the screen cast did not start: the desktop refused"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex::test
