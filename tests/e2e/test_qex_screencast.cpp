// SPDX-License-Identifier: GPL-3.0-or-later
// Capture through PipeWire and the desktop portal's ScreenCast on the test's own Wayland
// desktop with its session services (bus, PipeWire, WirePlumber, the portal and its wlroots
// backend). The wlroots backend of Debian 12 asks the compositor for dma-buf frames, which a
// software-rendering compositor cannot give, so it refuses every screen cast here: the
// PipeWire side is fed from a PipeWire source of the test's own, and the portal's calls are
// checked up to that refusal, with the lines qex prints for each way start-up can fail.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <set>
#include <thread>

#include "platform/linux/desktop_capture_pipewire.hpp"
#include "tests/e2e/qex_session.hpp"
#include "tests/support/desktop_services.hpp"

namespace qex::test {
namespace {

constexpr double START_TIMEOUT = 90.0;
constexpr int SOURCE_W = 1920;
constexpr int SOURCE_H = 1080;

using Clock = std::chrono::steady_clock;

// Points this process at the services (PipeWire finds its daemon through XDG_RUNTIME_DIR).
void use(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
}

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
    std::shared_ptr<DesktopCapture> capture = (use(services.env()), capture_node(source.node));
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
