// SPDX-License-Identifier: GPL-3.0-or-later
// qex --upscale and qex --interpolate on small image files the test writes: the output is what the
// pipeline's own components make of the frames (compared byte for byte), a static HUD over moving
// content comes out of the generated frame as the real frames show it, the generated frame beats
// plain blending, and every bad input ends with its one line and status 1 (usage errors 2).
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "core/base_dir.hpp"
#include "core/png_file.hpp"
#include "core/turbo_core.hpp"
#include "core/upscaler.hpp"
#include "tests/e2e/qex_session.hpp"
#include "tests/support/onnx_writer.hpp"

namespace qex::test {
namespace {

namespace fs = std::filesystem;

// Smooth colour texture with blocks, seen through a 960 x 540 window moved by (dx, dy), with a
// HUD panel drawn at the same place on every frame.
const cv::Rect HUD(24, 420, 330, 96);
cv::Mat game_frame(int dx, int dy) {
    static const cv::Mat world = [] {
        cv::Mat coarse(36, 60, CV_8UC3);
        cv::RNG rng(42);
        rng.fill(coarse, cv::RNG::UNIFORM, 20, 236);
        cv::Mat w;
        cv::resize(coarse, w, cv::Size(1100, 640), 0, 0, cv::INTER_CUBIC);
        for (int i = 0; i < 50; ++i) {
            const cv::Point p(rng.uniform(0, 1100), rng.uniform(0, 640));
            cv::rectangle(w, p, p + cv::Point(rng.uniform(20, 80), rng.uniform(16, 60)),
                          cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)), cv::FILLED);
        }
        return w;
    }();
    cv::Mat frame = world(cv::Rect(60 - dx, 50 - dy, UPSCALE_OUT_W, UPSCALE_OUT_H)).clone();
    cv::rectangle(frame, HUD, cv::Scalar(25, 25, 25), cv::FILLED);
    cv::putText(frame, "LAP 2/3  00:41.27", HUD.tl() + cv::Point(14, 58), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(235, 235, 235), 2, cv::LINE_AA);
    return frame;
}

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        ASSERT_NO_THROW(write_png(path("f0.png"), game_frame(0, 0)));
        ASSERT_NO_THROW(write_png(path("mid.png"), game_frame(12, 6)));
        ASSERT_NO_THROW(write_png(path("f1.png"), game_frame(24, 12)));
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // The fixed path's upscale of a frame file (480 x 270 -> 960 x 540), or with `game` the
    // game path's (the network at the frame's own size), made in this process from the same
    // components.
    cv::Mat upscaled(const std::string& name, bool game = false) const {
        std::ostringstream lines;
        TurboCore core(std::nullopt, lines);
        Upscaler upscaler(std::make_shared<InferenceSession>(preferred_upscaler_path(game),
                                                             SessionSettings{SessionOptionsKind::Worker, 2, false},
                                                             cpu_only_providers()));
        const cv::Mat frame = read_png(path(name));
        return game ? upscaler.enlarge(frame, core) : upscaler.upscale(frame, core);
    }

    // qex (or `program`, a copy of it) with `args`; its standard error into `errors`.
    int run(const std::vector<std::string>& args, std::string* errors = nullptr,
            const std::string& program = bin_program("qex")) const {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess qex(argv, {{"DISPLAY", ""}});
        const int status = qex.wait(Seconds(120)).value_or(-1);
        if (errors) *errors = qex.errors();
        return status;
    }

    fs::path dir = fs::temp_directory_path() / ("qex_images_" + std::to_string(getpid()));
};

// An upscaler in the phase form's place that computes out = op(four copies of the input, w).
std::string phase_upscaler(float w, const std::string& op) {
    using onnx_test::FakeNode;
    const std::vector<onnx_test::FakeValue> in = {{"pixels", onnx_test::ONNX_FLOAT, {1, 3, UPSCALE_IN_H, UPSCALE_IN_W}, {}}};
    const std::vector<onnx_test::FakeValue> out = {{"phases", onnx_test::ONNX_FLOAT, {1, 12, UPSCALE_IN_H, UPSCALE_IN_W}, {}}};
    const std::vector<FakeNode> nodes = {
        {"Concat", {"pixels", "pixels", "pixels", "pixels"}, {"joined"}, {onnx_test::int_attribute("axis", 1)}},
        {op, {"joined", "w"}, {"phases"}, {}},
    };
    return onnx_test::graph_model_bytes(in, out, nodes, {{onnx_test::onnx_detail::float_tensor("w", {1}, w), {}, false}});
}

// Model files made to break the image commands: each ends with its one line and status 1, at
// once, and writes nothing (a NaN weight wrote an all-black picture with status 0, a FIFO held
// the command for ever, an empty file's line named the runtime's internal functions).
TEST_F(ImageFiles, HostileUpscalerFilesEndWithOneLineAndStatusOne) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string line;  // the whole line, after the model's path where it names it
        bool names_path;
    };
    auto bytes = [](std::string b) { return [b](const fs::path& p) { std::ofstream(p, std::ios::binary) << b; }; };
    const Case cases[] = {
        {"empty", bytes(""), " is empty", true},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, " is not a regular file", true},
        {"NaN weight", bytes(phase_upscaler(std::numeric_limits<float>::quiet_NaN(), "Add")),
         " does not fit the upscaler model (phase form) contract: initializer \"w\" holds NaN", true},
        {"infinite weight", bytes(phase_upscaler(std::numeric_limits<float>::infinity(), "Mul")),
         " does not fit the upscaler model (phase form) contract: initializer \"w\" holds an infinity", true},
        {"division by zero", bytes(phase_upscaler(0.0f, "Div")),
         "qex: espcn_x2_apex_phases.onnx gave a value that is not a number (NaN or infinity) in its output \"phases\"",
         false},
    };
    for (const Case& c : cases) {
        ProgramCopy copy;
        const fs::path model = copy.models() / "espcn_x2_apex_phases.onnx";
        fs::remove(model);
        c.make(model);
        std::string errors;
        // The fixed path loads the phase file (the game path its any-size form, read by the same checks).
        EXPECT_EQ(run({"--upscale", path("f0.png"), path("out.png"), "--frame-path", "fixed"}, &errors, copy.program()), 1)
            << c.name << errors;
        std::string line = c.line;
        if (c.names_path) {
            const bool refused = c.line.find("contract") != std::string::npos;
            line = (refused ? "[FATAL] Model refused: " : "qex: upscaler model (phase form) ") + model.string() + c.line;
        }
        EXPECT_EQ(errors, line + "\n") << c.name;
        EXPECT_FALSE(fs::exists(path("out.png"))) << c.name;
    }
}

// `qex --upscale X X` whose write fails half way (a file size limit stands in for a full disk)
// keeps X as it was (it was deleted), and says why; /dev/full as the output says the device is
// full (it said "could not find a writer for the specified extension").
TEST_F(ImageFiles, AFailedWriteKeepsTheFileItWouldReplace) {
    const std::string frame = path("f0.png");
    const std::string before = [&] {
        std::ifstream in(frame, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    ChildProcess qex({"sh", "-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\" \"$@\"", bin_program("qex"), "--upscale",
                      frame, frame},
                     {{"DISPLAY", ""}});
    EXPECT_EQ(qex.wait(Seconds(120)), 1) << qex.errors();
    EXPECT_EQ(qex.errors(), "qex: cannot write " + frame + ": File too large\n");
    std::ifstream in(frame, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == before) << "the frame file changed";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3) << "a temporary file was left";

    std::string errors;
    EXPECT_EQ(run({"--upscale", frame, "/dev/full"}, &errors), 1);
    EXPECT_EQ(errors, "qex: cannot write /dev/full: No space left on device\n");
}

// At the game's size (the default) a 960 x 540 image comes out at 1920 x 1080, the network run
// at the image's own size; on the fixed path at 960 x 540, from its 480 x 270 reduction.
TEST_F(ImageFiles, UpscaleWritesThePipelinesUpscaleOfTheFrame) {
    ASSERT_EQ(run({"--upscale", path("f0.png"), path("up.png")}), 0);
    const cv::Mat out = read_png(path("up.png"));
    ASSERT_EQ(out.size(), cv::Size(2 * UPSCALE_OUT_W, 2 * UPSCALE_OUT_H));
    EXPECT_EQ(cv::norm(out, upscaled("f0.png", true), cv::NORM_INF), 0.0);

    ASSERT_EQ(run({"--upscale", path("f0.png"), path("fixed.png"), "--frame-path", "fixed"}), 0);
    const cv::Mat fixed = read_png(path("fixed.png"));
    ASSERT_EQ(fixed.size(), cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
    EXPECT_EQ(cv::norm(fixed, upscaled("f0.png"), cv::NORM_INF), 0.0);
}

// --upscaler lite runs the lite network at the image's own size (and the full one is what the
// default gave above): the two differ, so the option reaches the command.
TEST_F(ImageFiles, UpscaleWithTheLiteNetworkWritesItsUpscale) {
    ASSERT_EQ(run({"--upscale", path("f0.png"), path("lite.png"), "--upscaler", "lite"}), 0);
    const cv::Mat out = read_png(path("lite.png"));
    ASSERT_EQ(out.size(), cv::Size(2 * UPSCALE_OUT_W, 2 * UPSCALE_OUT_H));
    std::ostringstream lines;
    TurboCore core(std::nullopt, lines);
    Upscaler lite(std::make_shared<InferenceSession>(base_path(ESPCN_LITE_ANYSIZE_ONNX),
                                                     SessionSettings{SessionOptionsKind::Worker, 2, false},
                                                     cpu_only_providers()));
    EXPECT_EQ(cv::norm(out, lite.enlarge(read_png(path("f0.png")), core), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(out, upscaled("f0.png", true), cv::NORM_INF), 0.0);
}

// An image of another size (a window's) is upscaled at its own size too: twice its size.
TEST_F(ImageFiles, UpscaleOfAnOddSizedImageIsTwiceItsSize) {
    cv::Mat odd;
    cv::resize(game_frame(0, 0), odd, cv::Size(643, 361), 0, 0, cv::INTER_AREA);
    ASSERT_NO_THROW(write_png(path("odd.png"), odd));
    ASSERT_EQ(run({"--upscale", path("odd.png"), path("up.png")}), 0);
    const cv::Mat out = read_png(path("up.png"));
    EXPECT_EQ(out.size(), cv::Size(1286, 722));
    EXPECT_EQ(cv::norm(out, upscaled("odd.png", true), cv::NORM_INF), 0.0);
}

// The backend, and whether the frames go the game path (generated at their own size from the
// frames themselves, nothing upscaled) or the fixed one (from their 960 x 540 upscales).
class Interpolation : public ImageFiles, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(Interpolation, StaticHudStaysAsShownAndMotionBeatsBlending) {
    const auto [backend, game] = GetParam();
    ASSERT_EQ(run({"--interpolate", path("f0.png"), path("f1.png"), path("gen.png"), "--flow", backend, "--frame-path",
                   game ? "game" : "fixed"}),
              0);
    const cv::Mat gen = read_png(path("gen.png"));
    ASSERT_EQ(gen.size(), cv::Size(UPSCALE_OUT_W, UPSCALE_OUT_H));
    // What the window shows as the real frames: the frames themselves at the game's size.
    const auto shown = [&, game = game](const std::string& name) { return game ? read_png(path(name)) : upscaled(name); };
    const cv::Mat up0 = shown("f0.png");
    const cv::Mat up1 = shown("f1.png");
    // The HUD's inside (clear of the moving content next to it) is the real frames' HUD.
    const cv::Rect inside(HUD.x + 16, HUD.y + 16, HUD.width - 32, HUD.height - 32);
    EXPECT_EQ(cv::norm(gen(inside), up0(inside), cv::NORM_INF), 0.0);
    // Over the moving picture the generated frame is nearer the true midpoint than a blend.
    const cv::Rect moving(60, 40, 840, 340);
    cv::Mat blend;
    cv::addWeighted(up0, 0.5, up1, 0.5, 0.0, blend);
    const cv::Mat truth = shown("mid.png");
    EXPECT_GT(cv::PSNR(gen(moving), truth(moving)), cv::PSNR(blend(moving), truth(moving)) + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Interpolation,
                         ::testing::Combine(::testing::Values("model", "dis", "hybrid"), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_game" : "_fixed");
                         });

// qex --interpolate flows at the finest DIS level and patch spacing the real-time pipeline
// chooses for the frames' size (dis_finest_scale_on, dis_patch_stride_on), and says which:
// level 0 at 1280 x 720, level 1 at 960 x 540, level 0 with wider patches at 1920 x 1080, DIS's
// own on the fixed path.
TEST_F(ImageFiles, InterpolationFlowsAtTheFinestDisLevelChosenForTheFramesSize) {
    for (const auto& [name, size] : {std::pair<std::string, cv::Size>{"720", {1280, 720}}, {"540", {960, 540}},
                                     {"1080", {1920, 1080}}}) {
        for (int i : {0, 1}) {
            cv::Mat frame;
            cv::resize(game_frame(24 * i, 12 * i), frame, size, 0, 0, cv::INTER_CUBIC);
            ASSERT_NO_THROW(write_png(path(name + "_" + std::to_string(i) + ".png"), frame));
        }
    }
    struct Case {
        const char* frames;
        const char* frame_path;
        const char* says;  // nullptr: no level named
    };
    for (const Case& c : {Case{"720", "game", "finest level 0, prior"}, Case{"540", "game", "finest level 1, prior"},
                          Case{"1080", "game", "finest level 0, a patch every 7 pixels, prior"},
                          Case{"720", "fixed", nullptr}}) {
        const std::string f = c.frames;
        ChildProcess qex({bin_program("qex"), "--interpolate", path(f + "_0.png"), path(f + "_1.png"), path("gen.png"),
                          "--flow", "dis", "--frame-path", c.frame_path},
                         {{"DISPLAY", ""}});
        ASSERT_EQ(qex.wait(Seconds(120)).value_or(-1), 0) << qex.errors();
        const std::string out = qex.output();
        if (c.says) EXPECT_NE(out.find(std::string("DIS optical flow (fine, ") + c.says + " mask)"), std::string::npos) << out;
        else EXPECT_EQ(out.find("finest level"), std::string::npos) << out;
    }
}

struct BadCase {
    const char* name;
    std::vector<std::string> args;  // file names are made absolute below the test's directory
    int status;
    const char* error;
};

class BadImageInput : public ImageFiles, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadImageInput, EndsWithItsLineAndStatus) {
    { std::ofstream(path("text.png")) << "not a picture\n"; }
    write_png(path("small.png"), cv::Mat(100, 200, CV_8UC3, cv::Scalar::all(9)));
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) args.push_back(a.rfind("--", 0) == 0 || a[0] == '/' || a == "1.5" ? a : path(a));
    std::string errors;
    EXPECT_EQ(run(args, &errors), GetParam().status);
    EXPECT_NE(errors.find(GetParam().error), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(path("out.png")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadImageInput,
    ::testing::Values(
        BadCase{"MissingInput", {"--upscale", "none.png", "out.png"}, 1, "cannot read "},
        BadCase{"NotAnImage", {"--interpolate", "f0.png", "text.png", "out.png"}, 1, "text.png: not a PNG file"},
        BadCase{"FramesOfTwoSizes", {"--interpolate", "f0.png", "small.png", "out.png"}, 1, "the frames differ in size"},
        BadCase{"UnwritableOutput", {"--upscale", "f0.png", "/nonexistent/dir/out.png"}, 1, "cannot write /nonexistent/dir/out.png"},
        BadCase{"TimestepOutOfRange", {"--interpolate", "f0.png", "f1.png", "out.png", "--timestep", "1.5"}, 2, "--timestep"},
        BadCase{"OneFileForUpscale", {"--upscale", "f0.png"}, 2, "--upscale"},
        BadCase{"UnknownUpscaler", {"--upscale", "f0.png", "out.png", "--upscaler", "tiny"}, 2, "--upscaler"}),
    [](const auto& info) { return std::string(info.param.name); });

// A model file that does not fit its contract (another of the program's models in its place, or
// a flow file whose mask has a free size) is refused as the real-time worker refuses it: one
// line naming the file and what differs, status 1, no output.
struct WrongModelCase {
    const char* name;
    const char* flow;        // nullptr: qex --upscale; else qex --interpolate with this --flow
    const char* replaced;    // the file in models/ that is replaced
    const char* by;          // by this file of models/, or "" for a flow file of a free mask size
    const char* contract;
    const char* difference;  // part of the differences named
};

void PrintTo(const WrongModelCase& c, std::ostream* os) { *os << c.name; }

class WrongModelFile : public ImageFiles, public ::testing::WithParamInterface<WrongModelCase> {};

TEST_P(WrongModelFile, IsRefusedWithOneLineAndStatusOne) {
    const WrongModelCase& c = GetParam();
    ProgramCopy copy;
    const fs::path refused = copy.models() / c.replaced;
    if (std::string(c.by).empty()) {
        const int64_t h = FLOW_H, w = FLOW_W;
        onnx_test::write_onnx_model(refused.string(),
                                    {{"img0", onnx_test::ONNX_FLOAT, {1, 3, h, w}, {}},
                                     {"img1", onnx_test::ONNX_FLOAT, {1, 3, h, w}, {}},
                                     {"timestep", onnx_test::ONNX_FLOAT, {1, 1, h, w}, {}}},
                                    {{"flow", onnx_test::ONNX_FLOAT, {1, 4, h, w}, {}},
                                     {"mask", onnx_test::ONNX_FLOAT, {1, 1, -1, -1}, {1, 1, h / 2, w / 2}}});
    } else {
        fs::copy_file(copy.models() / c.by, refused, fs::copy_options::overwrite_existing);
    }
    const std::vector<std::string> args =
        c.flow ? std::vector<std::string>{"--interpolate", path("f0.png"), path("f1.png"), path("out.png"), "--flow", c.flow}
               : std::vector<std::string>{"--upscale", path("f0.png"), path("out.png")};
    std::string errors;
    EXPECT_EQ(run(args, &errors, copy.program()), 1) << errors;
    const std::string line =
        "[FATAL] Model refused: " + refused.string() + " does not fit the " + c.contract + " contract: ";
    EXPECT_EQ(errors.rfind(line, 0), 0u) << errors;
    EXPECT_NE(errors.find(c.difference), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << "one line: " << errors;
    EXPECT_FALSE(fs::exists(path("out.png")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongModelFile,
    ::testing::Values(
        WrongModelCase{"UpscalerIsTheFlowNetwork", nullptr, "espcn_x2_apex_phases_anysize.onnx",
                       "rife_nano_s_flow_320x192.onnx", "upscaler model (any-size phase form)", "3 inputs, expected 1"},
        WrongModelCase{"FlowNetworkIsTheUpscaler", "model", "rife_nano_s_flow_320x192.onnx", "espcn_x2_apex.onnx",
                       "flow model", "input \"img0\""},
        WrongModelCase{"RefinementIsTheFlowNetwork", "hybrid", "flow_refine_320x192.onnx",
                       "rife_nano_s_flow_320x192.onnx", "flow refinement model", "input \"warp0\""},
        WrongModelCase{"FlowMaskOfAFreeSize", "model", "rife_nano_s_flow_320x192.onnx", "", "flow model",
                       "output \"mask\" has shape 1x1x?x?, expected 1x1x192x320"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qex::test
