// SPDX-License-Identifier: GPL-3.0-or-later
// Model files against their contract, in real ONNX Runtime sessions: the shipped files fit;
// small files written by the test that break the contract in one way each are refused with
// the file's name and what differs; a checked session returns its outputs by name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/base_dir.hpp"
#include "core/model_contract.hpp"
#include "core/model_weights.hpp"
#include "tests/support/onnx_writer.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;
using onnx_test::FakeValue;
using onnx_test::ONNX_FLOAT;
using onnx_test::ONNX_UINT8;
using ::testing::HasSubstr;

// Writes small ONNX models to a temporary directory, loads them in CPU sessions and checks either
// the outputs of a run or the exact complaint. Models with a wrong interface come from the
// BadModel table, while computing_flow_model supplies graphs with real arithmetic for the NaN and
// infinity cases. The exception type tells the stages apart: ModelFileError for a path that cannot
// be a model, ModelContractError for a misfit or bad weights, Ort::Exception from the runtime, and
// NonFiniteOutputError for a run whose result is unusable.
const SessionSettings kSettings{SessionOptionsKind::Worker, 1, false};

// Each entry holds the name, element type, declared shape and, last, the shape an output really
// takes at run time. The last is left empty where the declared shape is already complete. A
// declared -1 leaves that dimension free and appears as ? in the messages.
std::vector<FakeValue> flow_inputs() {
    return {{"img0", ONNX_FLOAT, {1, 3, FLOW_H, FLOW_W}, {}},
            {"img1", ONNX_FLOAT, {1, 3, FLOW_H, FLOW_W}, {}},
            {"timestep", ONNX_FLOAT, {1, 1, FLOW_H, FLOW_W}, {}}};
}
FakeValue flow_output() { return {"flow", ONNX_FLOAT, {1, 4, FLOW_H, FLOW_W}, {}}; }
FakeValue mask_output() { return {"mask", ONNX_FLOAT, {1, 1, FLOW_H, FLOW_W}, {}}; }
std::vector<FakeValue> upscaler_input() { return {{"pixels", ONNX_FLOAT, {1, 3, UPSCALE_IN_H, UPSCALE_IN_W}, {}}}; }
// Twice the input on each side: 270 x 480 becomes 540 x 960.
FakeValue upscaler_output() { return {"big", ONNX_FLOAT, {1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W}, {}}; }

// One run of a checked flow session: the flow first, then the mask.
void expect_flow_then_mask(InferenceSession& rife) {
    const Tensor frame({1, 3, FLOW_H, FLOW_W}, 0.5f);
    const Tensor t = make_timestep_plane(0.5f);
    // The map holds pointers, so frame and t must stay alive until run returns.
    const auto out = rife.run({{"img0", &frame}, {"img1", &frame}, {"timestep", &t}});
    // A failed ASSERT leaves only this helper and the calling test goes on, but it does keep the
    // two lines below from indexing past the end.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{1, 4, FLOW_H, FLOW_W}));
    EXPECT_EQ(out[1].shape(), (std::vector<int64_t>{1, 1, FLOW_H, FLOW_W}));
}

// Gives each test an empty directory that is removed afterwards, also when an assertion failed.
// The process id in its name keeps test processes running side by side from deleting each other's
// files.
class ModelFiles : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = fs::temp_directory_path() / ("qex_contract_" + std::to_string(getpid()));
        fs::create_directories(_dir);
    }
    void TearDown() override { fs::remove_all(_dir); }

    // Returns the path as the same string that goes to load_model, because the tests look for it
    // word for word in the error text.
    std::string write(const std::string& name, const std::vector<FakeValue>& in, const std::vector<FakeValue>& out) {
        const std::string path = (_dir / name).string();
        onnx_test::write_onnx_model(path, in, out);
        return path;
    }

    fs::path _dir;
};

TEST_F(ModelFiles, TheShippedModelsFitTheirContracts) {
    InferenceSession espcn = load_model(base_path(ESPCN_ONNX), upscaler_contract(), kSettings, cpu_only_providers());
    const Tensor small({1, 3, UPSCALE_IN_H, UPSCALE_IN_W}, 0.5f);
    // The upscaler contract fixes no input name, so the key has to come from the session. The flow
    // model's inputs can be given by literal name.
    const auto up = espcn.run({{espcn.input_names().at(0), &small}});
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].shape(), (std::vector<int64_t>{1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W}));

    InferenceSession rife = load_model(base_path(RIFE_FLOW_ONNX), flow_contract(), kSettings, cpu_only_providers());
    expect_flow_then_mask(rife);
}

TEST_F(ModelFiles, FlowOutputsAreTakenByNameNotPosition) {
    // The mask is declared first and is all zeros, like the flow: the shapes tell them apart.
    const std::string path = write("swapped.onnx", flow_inputs(), {mask_output(), flow_output()});
    InferenceSession rife = load_model(path, flow_contract(), kSettings, cpu_only_providers());
    // In file order out[0] would be the mask, with one channel where the helper expects four, so
    // this passes only if the outputs were put in the contract's order.
    expect_flow_then_mask(rife);
}

TEST_F(ModelFiles, AnUpscalerInputOfAnyNameFits) {
    const std::string path = write("up.onnx", upscaler_input(), {upscaler_output()});
    InferenceSession espcn = load_model(path, upscaler_contract(), kSettings, cpu_only_providers());
    // The session reports the name found in the file, which callers then use as the key for run.
    EXPECT_EQ(espcn.input_names(), std::vector<std::string>{"pixels"});
}

// One model with a single fault, together with the contract it is held against and the complaint
// expected.
struct BadModel {
    // Serves as the file name and as the suffix of the test's name, so it must be unique in the
    // table and made of characters GoogleTest accepts there.
    const char* name;
    bool flow;  // else an upscaler
    std::vector<FakeValue> inputs;
    std::vector<FakeValue> outputs;
    // Searched for as a substring of the exception text, so the surrounding words may change
    // without breaking the case.
    const char* difference;
};

// Takes its parameter through WithParamInterface because ModelFiles already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class BadModels : public ModelFiles, public ::testing::WithParamInterface<BadModel> {};

TEST_P(BadModels, AreRefusedNamingTheFileAndTheDifference) {
    const BadModel& c = GetParam();
    const std::string path = write(std::string(c.name) + ".onnx", c.inputs, c.outputs);
    try {
        (void)load_model(path, c.flow ? flow_contract() : upscaler_contract(), kSettings, cpu_only_providers());
        // Reached only if load_model returned. An exception of another type passes the handler
        // below and GoogleTest reports it as a failure too.
        FAIL() << "a model that does not fit was accepted";
    } catch (const ModelContractError& e) {
        EXPECT_THAT(e.what(), HasSubstr(path));
        EXPECT_THAT(e.what(), HasSubstr(c.difference));
        EXPECT_THAT(model_refused_line(e), ::testing::StartsWith("[FATAL] Model refused: " + path));
    }
}

// Takes the list by value, so the addition changes a copy. Its one use gives the upscaler a second
// input, hence the message "2 inputs, expected 1".
std::vector<FakeValue> with(std::vector<FakeValue> values, FakeValue extra) {
    values.push_back(std::move(extra));
    return values;
}

// Free dimensions are judged by what the file declares, not by what a run would return. A batch
// declared as 0 is reported as 0x4x192x320, but a free batch that would be 0 at run time is
// reported as ?x4x192x320. A free size is refused even on an input, where the caller could have
// supplied the right one.
INSTANTIATE_TEST_SUITE_P(
    Contract, BadModels,
    ::testing::Values(
        BadModel{"FlowBatchZeroDeclared", true, flow_inputs(),
                 {{"flow", ONNX_FLOAT, {0, 4, FLOW_H, FLOW_W}, {}}, mask_output()},
                 "output \"flow\" has shape 0x4x192x320, expected 1x4x192x320"},
        BadModel{"FlowBatchFreeZeroAtRunTime", true, flow_inputs(),
                 {{"flow", ONNX_FLOAT, {-1, 4, FLOW_H, FLOW_W}, {0, 4, FLOW_H, FLOW_W}}, mask_output()},
                 "output \"flow\" has shape ?x4x192x320, expected 1x4x192x320"},
        BadModel{"MaskOfAnotherSize", true, flow_inputs(),
                 {flow_output(), {"mask", ONNX_FLOAT, {1, 1, 96, 160}, {}}},
                 "output \"mask\" has shape 1x1x96x160, expected 1x1x192x320"},
        BadModel{"MaskOfFreeSizeOtherAtRunTime", true, flow_inputs(),
                 {flow_output(), {"mask", ONNX_FLOAT, {1, 1, -1, -1}, {1, 1, 96, 160}}},
                 "output \"mask\" has shape 1x1x?x?, expected 1x1x192x320"},
        BadModel{"FlowOutputsWronglyNamed", true, flow_inputs(),
                 {{"a", ONNX_FLOAT, {1, 4, FLOW_H, FLOW_W}, {}}, {"b", ONNX_FLOAT, {1, 1, FLOW_H, FLOW_W}, {}}},
                 "output \"flow\" is missing"},
        BadModel{"FlowInputWronglyNamed", true,
                 {{"img0", ONNX_FLOAT, {1, 3, FLOW_H, FLOW_W}, {}}, {"frame1", ONNX_FLOAT, {1, 3, FLOW_H, FLOW_W}, {}},
                  {"timestep", ONNX_FLOAT, {1, 1, FLOW_H, FLOW_W}, {}}},
                 {flow_output(), mask_output()}, "input \"img1\" is missing"},
        BadModel{"FlowExtraOutput", true, flow_inputs(),
                 {flow_output(), mask_output(), {"extra", ONNX_FLOAT, {1}, {}}}, "unexpected output \"extra\""},
        BadModel{"FlowTimestepOfRankThree", true,
                 {{"img0", ONNX_FLOAT, {1, 3, FLOW_H, FLOW_W}, {}}, {"img1", ONNX_FLOAT, {1, 3, FLOW_H, FLOW_W}, {}},
                  {"timestep", ONNX_FLOAT, {1, FLOW_H, FLOW_W}, {}}},
                 {flow_output(), mask_output()}, "input \"timestep\" has shape 1x192x320, expected 1x1x192x320"},
        BadModel{"UpscalerUint8Output", false, upscaler_input(),
                 {{"big", ONNX_UINT8, {1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W}, {}}}, "output \"big\" is uint8, expected float32"},
        BadModel{"UpscalerUint8Input", false, {{"pixels", ONNX_UINT8, {1, 3, UPSCALE_IN_H, UPSCALE_IN_W}, {}}},
                 {upscaler_output()}, "input \"pixels\" is uint8, expected float32"},
        BadModel{"UpscalerTwoInputs", false,
                 with(upscaler_input(), {"second", ONNX_FLOAT, {1, 3, UPSCALE_IN_H, UPSCALE_IN_W}, {}}),
                 {upscaler_output()}, "2 inputs, expected 1"},
        BadModel{"UpscalerOutputNotDoubled", false, upscaler_input(),
                 {{"big", ONNX_FLOAT, {1, 3, UPSCALE_IN_H, UPSCALE_IN_W}, {}}},
                 "output \"big\" has shape 1x3x270x480, expected 1x3x540x960"},
        BadModel{"UpscalerFreeOutputSize", false, upscaler_input(),
                 {{"big", ONNX_FLOAT, {1, 3, -1, -1}, {1, 3, 2, 2}}}, "output \"big\" has shape 1x3x?x?, expected 1x3x540x960"},
        BadModel{"UpscalerFreeInputSize", false, {{"pixels", ONNX_FLOAT, {1, 3, -1, -1}, {}}},
                 {upscaler_output()}, "input \"pixels\" has shape 1x3x?x?, expected 1x3x270x480"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelFiles, EveryDifferenceIsListed) {
    const std::string path = write("many.onnx", flow_inputs(),
                                   {{"flow", ONNX_UINT8, {1, 4, FLOW_H, FLOW_W}, {}}, {"mask", ONNX_FLOAT, {1, 1, 2, 2}, {}}});
    // Opened directly, since load_model would throw; this way the list of differences can be read
    // from a live session.
    InferenceSession session(path, kSettings, cpu_only_providers());
    // ElementsAre fixes both number and order, so the wrong type of the flow must not stop the
    // check before it reaches the mask. The flow's shape is right and adds no line of its own.
    EXPECT_THAT(contract_differences(session, flow_contract()),
                ::testing::ElementsAre("output \"flow\" is uint8, expected float32",
                                       "output \"mask\" has shape 1x1x2x2, expected 1x1x192x320"));
}

TEST_F(ModelFiles, AnUncheckedRunRefusesAnOutputThatIsNotFloat) {
    // Read as float, a uint8 output would be read past its end.
    const std::string path = write("bytes.onnx", upscaler_input(), {{"big", ONNX_UINT8, {1, 3, -1, -1}, {1, 3, 4, 4}}});
    // No contract is applied here, so run itself has to look at the element type. The output has 1
    // x 3 x 4 x 4 = 48 elements, which is 48 bytes as uint8 but would be 192 as float.
    InferenceSession session(path, kSettings, cpu_only_providers());
    const Tensor small({1, 3, UPSCALE_IN_H, UPSCALE_IN_W});
    EXPECT_THROW((void)session.run({{"pixels", &small}}), std::exception);
}

TEST_F(ModelFiles, ACheckedRunRefusesAnOutputOfAnotherShape) {
    // A free output size is refused by the check; and a run with outputs selected at the
    // contract's shape that returns something else is a failed run, not a tensor of another size.
    const std::string path = write("free.onnx", upscaler_input(), {{"big", ONNX_FLOAT, {1, 3, -1, -1}, {1, 3, 4, 4}}});
    InferenceSession session(path, kSettings, cpu_only_providers());
    EXPECT_THAT(contract_differences(session, upscaler_contract()),
                ::testing::ElementsAre("output \"big\" has shape 1x3x?x?, expected 1x3x540x960"));
    // Sets the expected shape by hand, past the refusal just seen. The file declares the size as
    // free, so only a run can show that it returns 4 x 4 and not 540 x 960.
    session.select_outputs({"big"}, {{1, 3, UPSCALE_OUT_H, UPSCALE_OUT_W}});
    const Tensor small({1, 3, UPSCALE_IN_H, UPSCALE_IN_W});
    EXPECT_THROW((void)session.run({{"pixels", &small}}), Ort::Exception);
}

TEST_F(ModelFiles, ATerminatedSessionRunsNoMore) {
    InferenceSession espcn = load_model(base_path(ESPCN_ONNX), upscaler_contract(), kSettings, cpu_only_providers());
    const Tensor small({1, 3, UPSCALE_IN_H, UPSCALE_IN_W}, 0.5f);
    // Shows that the session works beforehand, so the failure further down can only be due to
    // terminate.
    ASSERT_NO_THROW((void)espcn.run({{espcn.input_names().at(0), &small}}));
    espcn.terminate();
    // This run starts after terminate was called, so the stop must last and not merely end a run
    // already in progress.
    EXPECT_THROW((void)espcn.run({{espcn.input_names().at(0), &small}}), Ort::Exception);
}

TEST_F(ModelFiles, AFileThatIsNoModelIsARuntimeError) {
    const std::string path = (_dir / "noise.onnx").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load_model opens it. The other one-line writes below depend on this as well.
    std::ofstream(path, std::ios::binary) << std::string("\x08\x01\x3a\x05garbage", 10);
    EXPECT_THROW((void)load_model(path, flow_contract(), kSettings, cpu_only_providers()), Ort::Exception);
}


// A flow model that computes its outputs from its inputs with weights of the test's choosing:
// flow = op(concat(img0, timestep), w), mask = timestep * scale, plus the extra nodes given.
std::string computing_flow_model(const std::string& w_tensor, const std::string& op = "Add",
                                 const std::vector<onnx_test::FakeNode>& extra = {},
                                 const std::string& mask_from = "timestep") {
    using onnx_test::FakeNode;
    using onnx_test::onnx_detail::float_tensor;
    // Joining on axis 1 puts the 3 channels of img0 and the 1 of timestep together, which gives
    // the 4 channels the flow needs. The single element of w is broadcast over all of them.
    std::vector<FakeNode> nodes = {
        {"Concat", {"img0", "timestep"}, {"joined"}, {onnx_test::int_attribute("axis", 1)}},
        {op, {"joined", "w"}, {"flow"}, {}},
        {"Mul", {mask_from, "scale"}, {"mask"}, {}},
    };
    // The extra nodes follow the three above, so the first of them has index 3; the expected
    // messages call it "node3".
    nodes.insert(nodes.end(), extra.begin(), extra.end());
    // With a scale of 1 the mask equals the tensor it is made from, and w alone decides whether
    // the flow is finite.
    return onnx_test::graph_model_bytes(flow_inputs(), {flow_output(), mask_output()}, nodes,
                                        {{w_tensor, {}, false}, {float_tensor("scale", {1}, 1.0f), {}, false}});
}

// A float tensor "w" of one element given by its bits, stored as raw bytes or as float_data.
std::string one_float(float value, bool as_float_data) {
    using namespace onnx_test::onnx_detail;
    // float_tensor covers the raw form; the rest of the function writes the same tensor with its
    // number in float_data instead.
    if (!as_float_data) return float_tensor("w", {1}, value);
    std::string t;
    // The numbers are the fields of ONNX's TensorProto: 1 for the dimensions, 2 for the element
    // type, 8 for the name and 4 for float_data, which is written packed.
    int_field(t, 1, 1);
    int_field(t, 2, ONNX_FLOAT);
    bytes_field(t, 8, "w");
    uint32_t bits = 0;
    // Copies the bit pattern unchanged, which also works for NaN, where a numeric conversion to an
    // integer would be undefined.
    std::memcpy(&bits, &value, sizeof bits);
    std::string packed;
    // Protobuf stores a float with its lowest byte first. Shifting gives that order on any host:
    // 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) packed.push_back(char((bits >> (8 * b)) & 0xff));
    bytes_field(t, 4, packed);
    return t;
}

// Builds a node attribute that holds one float. A fixed32 value is four bytes straight after its
// key, with no length in front, unlike the packed list in one_float.
std::string float_attribute(const std::string& name, float value) {
    std::string fields;
    onnx_test::onnx_detail::key(fields, 2, 5);  // f, fixed32
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int b = 0; b < 4; ++b) fields.push_back(char((bits >> (8 * b)) & 0xff));
    return onnx_test::attribute(name, fields, 1);  // FLOAT
}

// Weights that are NaN or infinite would make every output NaN (a black picture on every
// frame, while each run succeeds): the file is refused when it is loaded, wherever in it the
// number is kept.
TEST_F(ModelFiles, NonFiniteWeightsAreRefusedAtLoad) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    using onnx_test::FakeNode;
    struct Case {
        const char* name;
        std::string bytes;
        // Compared whole, unlike the substring in BadModel.
        std::string difference;
    };
    // The bad number sits in turn in an initializer's raw bytes, in its float_data, in a plain
    // float attribute and in the tensor of a Constant node. In the last two cases w is a finite
    // 1.0, so the complaint can only come from the added node. Both signs of infinity share one
    // message.
    const Case cases[] = {
        {"NaN initializer", computing_flow_model(one_float(nan, false)), "initializer \"w\" holds NaN"},
        {"infinite initializer", computing_flow_model(one_float(inf, false)), "initializer \"w\" holds an infinity"},
        {"negative infinity", computing_flow_model(one_float(-inf, false)), "initializer \"w\" holds an infinity"},
        {"NaN in float_data", computing_flow_model(one_float(nan, true)), "initializer \"w\" holds NaN"},
        {"NaN attribute", computing_flow_model(one_float(1.0f, false), "Add",
                                               {{"LeakyRelu", {"timestep"}, {"leaky"}, {float_attribute("alpha", nan)}}},
                                               "leaky"),
         "node \"node3\" attribute \"alpha\" holds NaN"},
        {"NaN constant", computing_flow_model(one_float(1.0f, false), "Add",
                                              {{"Constant", {}, {"c"}, {onnx_test::tensor_attribute(
                                                                             "value", onnx_test::onnx_detail::float_tensor("c", {1}, nan))}},
                                               {"Add", {"timestep", "c"}, {"shifted"}, {}}},
                                              "shifted"),
         "node \"node3\" attribute \"value\" holds NaN"},
    };
    for (const Case& c : cases) {
        const std::string path = (_dir / "weights.onnx").string();
        // Every case reuses the same file name; opening the stream for writing empties the file
        // left by the case before.
        std::ofstream(path, std::ios::binary) << c.bytes;
        try {
            (void)load_model(path, flow_contract(), kSettings, cpu_only_providers());
            // Records the failure and carries on, so one case that loads does not hide the results
            // of the rest.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const ModelContractError& e) {
            // Exactly one difference: the names, types and shapes of these models all fit, leaving
            // only the weight to complain about.
            EXPECT_THAT(e.differences(), ::testing::ElementsAre(c.difference)) << c.name;
            EXPECT_THAT(model_refused_line(e), HasSubstr(path + " does not fit the flow model contract: ")) << c.name;
        }
    }
    // The same model with a finite weight loads and runs.
    const std::string path = (_dir / "finite.onnx").string();
    std::ofstream(path, std::ios::binary) << computing_flow_model(one_float(0.25f, false));
    InferenceSession rife = load_model(path, flow_contract(), kSettings, cpu_only_providers());
    // Here the flow is 0.5 + 0.25 = 0.75 in the channels from img0 and from timestep alike, and
    // the mask is 0.5 x 1.
    expect_flow_then_mask(rife);
}

// Finite weights can still give a NaN or an infinity (here a division by zero): the run fails
// instead of returning a picture that shows as black.
TEST_F(ModelFiles, ARunWithANonFiniteOutputFails) {
    const std::string path = (_dir / "divides.onnx").string();
    // A weight of 0 is finite, so the check at load lets it pass. In the run 0.5 / 0 gives
    // infinity throughout the flow, while the mask stays at 0.5.
    std::ofstream(path, std::ios::binary) << computing_flow_model(one_float(0.0f, false), "Div");
    InferenceSession rife = load_model(path, flow_contract(), kSettings, cpu_only_providers());
    const Tensor frame({1, 3, FLOW_H, FLOW_W}, 0.5f);
    const Tensor t = make_timestep_plane(0.5f);
    try {
        (void)rife.run({{"img0", &frame}, {"img1", &frame}, {"timestep", &t}});
        ADD_FAILURE() << "the run succeeded";
    } catch (const NonFiniteOutputError& e) {
        // The message gives the bare file name, not the full path as the load errors do, and
        // blames the flow alone.
        EXPECT_STREQ(e.what(), "divides.onnx gave a value that is not a number (NaN or infinity) in its output \"flow\"");
    }
}

// Only a regular file of a model's size is read, without blocking: a FIFO in a model's place
// held the start for ever, where Ctrl+C could not end it.
TEST_F(ModelFiles, OnlyARegularFileIsReadAsAModel) {
    const fs::path empty = _dir / "empty.onnx";
    std::ofstream(empty).close();
    // The directory itself serves as the path that exists but is no regular file. The messages are
    // complete texts, since the loop compares them whole.
    std::vector<std::pair<fs::path, std::string>> cases = {
        {_dir, _dir.string() + " is not a regular file"},
        {empty, empty.string() + " is empty"},
        {_dir / "none.onnx", (_dir / "none.onnx").string() + ": no such file"},
    };
#if !defined(_WIN32)  // Windows has no FIFO in its file system
    const fs::path fifo = _dir / "fifo.onnx";
    // Must succeed before the case is added; without the FIFO the path would be a missing file and
    // expect a different message.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, fifo.string() + " is not a regular file"});
#endif
    for (const auto& [file, message] : cases) {
        try {
            (void)load_model(file.string(), flow_contract(), kSettings, cpu_only_providers());
            ADD_FAILURE() << file << " loaded";
        } catch (const ModelFileError& e) {
            // One side is a std::string, so this compares the characters and not the pointers.
            EXPECT_EQ(e.what(), message);
        }
    }
}

// The runtime's refusal of a file that is no model, without its source location and internal
// function names.
TEST_F(ModelFiles, ARefusedFileIsNamedWithoutTheRuntimesInternals) {
    const std::string path = (_dir / "nograph.onnx").string();
    std::ofstream(path, std::ios::binary) << std::string("\x08\x08", 2);  // an IR version, no graph
    try {
        (void)load_model(path, flow_contract(), kSettings, cpu_only_providers());
        ADD_FAILURE() << "loaded";
    } catch (const Ort::Exception& e) {
        const std::string what = e.what();
        // Only the beginning is fixed. What follows is the runtime's own reason, whose wording the
        // test leaves open apart from the two fragments ruled out below.
        EXPECT_THAT(what, ::testing::StartsWith("Load model from " + path + " failed: "));
        EXPECT_EQ(what.find("onnxruntime::"), std::string::npos) << what;
        EXPECT_EQ(what.find(".cc:"), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace qex
