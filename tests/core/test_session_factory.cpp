// SPDX-License-Identifier: GPL-3.0-or-later
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model_contract.hpp"
#include "core/session_factory.hpp"
#include "tests/support/onnx_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace qex {
namespace {

// Checks how provider lists are chosen and how inference sessions built from them load and run
// models. The ProviderLists tests mostly pass in callables that stand for the runtime's answer, so
// a choice can be tested whatever the machine offers. The InferenceSession tests open small ONNX
// files under kData, or ones written to a temporary directory, feed them known tensors and compare
// the results exactly. Failures are told apart by exception type: a missing file, the runtime's
// own refusal and the memory limit each have one.
const std::string kData = QEX_CORE_TEST_DATA;

// Keeps the order, which is the order of preference, but drops the options, so tests that care
// about options read the list itself.
std::vector<std::string> names_of(const ProviderList& list) {
    std::vector<std::string> names;
    for (const auto& p : list) names.push_back(p.name);
    return names;
}

// Whether the runtime this build bundles offers DirectML (its Windows build does).
#if defined(_WIN32)
constexpr bool kRuntimeHasDirectML = true;
#else
constexpr bool kRuntimeHasDirectML = false;
#endif

TEST(ProviderLists, DirectMLFirstFollowsWhatTheRuntimeOffers) {
    using V = std::vector<std::string>;
    // The four injected answers are: DirectML offered, only the CPU offered, a query that throws,
    // and no query at all. The last three must all end in the CPU alone, never in an exception.
    EXPECT_EQ(names_of(directml_first_providers([] { return V{DML_PROVIDER, CPU_PROVIDER}; })),
              (V{DML_PROVIDER, CPU_PROVIDER}));
    EXPECT_EQ(names_of(directml_first_providers([] { return V{CPU_PROVIDER}; })), V{CPU_PROVIDER});
    EXPECT_EQ(names_of(directml_first_providers([]() -> V { throw std::runtime_error("no runtime"); })),
              V{CPU_PROVIDER});
    // Calling an empty std::function throws std::bad_function_call; the CPU list is expected here
    // as well.
    EXPECT_EQ(names_of(directml_first_providers(AvailableProvidersFn{})), V{CPU_PROVIDER});
    // The Linux runtime build has no DirectML; the Windows one has.
    EXPECT_EQ(names_of(directml_first_providers()), kRuntimeHasDirectML ? (V{DML_PROVIDER, CPU_PROVIDER}) : V{CPU_PROVIDER});
}

TEST(ProviderLists, GpuFirstTakesDirectMLThenAUsableWebGpuAdapterElseTheCpu) {
    using V = std::vector<std::string>;
    // The returned lambda owns its copy of the names and hands out a fresh copy per call, so a
    // row's callable stays valid after the temporary list it was made from is gone.
    const auto offers = [](V names) { return [names] { return names; }; };
    const auto gpu = [] { return true; };
    const auto no_gpu = [] { return false; };
    struct Row {
        const char* name;
        AvailableProvidersFn available;
        UsableGpuFn usable;
        V expected;
    };
    // In the first row WebGPU is offered and the adapter is usable, yet the expected list leaves
    // it out: only one GPU provider is taken, followed by the CPU. An empty adapter check counts
    // as no usable adapter, so WebGPU is then not chosen.
    const std::vector<Row> rows = {
        {"DirectML wins", offers({DML_PROVIDER, WEBGPU_PROVIDER, CPU_PROVIDER}), gpu, {DML_PROVIDER, CPU_PROVIDER}},
        {"WebGPU with a usable adapter", offers({WEBGPU_PROVIDER, CPU_PROVIDER}), gpu, {WEBGPU_PROVIDER, CPU_PROVIDER}},
        {"WebGPU without one", offers({WEBGPU_PROVIDER, CPU_PROVIDER}), no_gpu, {CPU_PROVIDER}},
        {"no GPU provider", offers({CPU_PROVIDER}), gpu, {CPU_PROVIDER}},
        {"no adapter check", offers({WEBGPU_PROVIDER, CPU_PROVIDER}), UsableGpuFn{}, {CPU_PROVIDER}},
        {"runtime cannot say", []() -> V { throw std::runtime_error("no runtime"); }, gpu, {CPU_PROVIDER}},
    };
    for (const Row& row : rows) EXPECT_EQ(names_of(gpu_first_providers(row.available, row.usable)), row.expected) << row.name;
    // The table compares names only, so the option set on the WebGPU entry needs a look of its
    // own.
    const ProviderList webgpu = gpu_first_providers(offers({WEBGPU_PROVIDER, CPU_PROVIDER}), gpu);
    EXPECT_EQ(webgpu[0].options.at("powerPreference"), "low-power");
}

TEST(ProviderLists, DeviceAndCpuLists) {
    const ProviderList dml = directml_device_providers(1);
    // A fatal check, because the next lines index the first element. Unlike the DirectML-first
    // list, this one has no CPU entry behind it.
    ASSERT_EQ(dml.size(), 1u);
    EXPECT_EQ(dml[0].name, DML_PROVIDER);
    EXPECT_EQ(dml[0].options.at("device_id"), "1");
    const ProviderList cpu = cpu_only_providers();
    ASSERT_EQ(cpu.size(), 1u);
    EXPECT_EQ(cpu[0].name, CPU_PROVIDER);
    EXPECT_TRUE(cpu[0].options.empty());
}

TEST(ProviderLists, RuntimeOffersCpuAndDirectMLOnlyOnWindows) {
    const auto offered = available_providers();
    EXPECT_NE(std::find(offered.begin(), offered.end(), CPU_PROVIDER), offered.end());
    // Compares two booleans, so it fails both when DirectML is missing where expected and when it
    // turns up where it is not.
    EXPECT_EQ(std::find(offered.begin(), offered.end(), DML_PROVIDER) != offered.end(), kRuntimeHasDirectML);
}

// Element i holds i * 0.25, which a float stores exactly at these sizes, as it does the doubled,
// tripled and plus-one results. That is why the tests can use exact equality instead of a
// tolerance. A {1, 3, 4, 6} tensor has 72 elements, running from 0 to 17.75.
Tensor ramp(std::vector<int64_t> shape) {
    Tensor t(std::move(shape));
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(i) * 0.25f;
    return t;
}

TEST(InferenceSession, RunsAFixedShapeModelIntoPreallocatedOutputs) {
    // The option kinds must not change the numbers, so the same model and input go through each.
    for (SessionOptionsKind kind : {SessionOptionsKind::Defaults, SessionOptionsKind::Standard, SessionOptionsKind::Worker}) {
        InferenceSession session(kData + "/scale2.onnx", SessionSettings{kind, 1, false}, cpu_only_providers());
        ASSERT_EQ(session.input_names(), std::vector<std::string>{"frame"});
        EXPECT_EQ(session.output_names(), (std::vector<std::string>{"doubled", "sum"}));
        EXPECT_EQ(session.input_shapes()[0], (std::vector<int64_t>{1, 3, 4, 6}));
        EXPECT_EQ(session.providers(), std::vector<std::string>{CPU_PROVIDER});
        const Tensor in = ramp({1, 3, 4, 6});
        // The request holds the address of `in`, so the tensor has to stay alive until run
        // returns.
        const auto out = session.run({{session.input_names()[0], &in}});
        ASSERT_EQ(out.size(), 2u);
        ASSERT_EQ(out[0].shape(), in.shape());
        for (size_t i = 0; i < in.size(); ++i) {
            // For the last element, 71, the input is 17.75 and the outputs are 35.5 and 36.5.
            ASSERT_EQ(out[0][i], in[i] * 2.0f);
            ASSERT_EQ(out[1][i], in[i] * 2.0f + 1.0f);
        }
    }
}

TEST(InferenceSession, RunsAModelWithAFreeDimension) {
    InferenceSession session(kData + "/dynamic.onnx", SessionSettings{}, cpu_only_providers());
    const Tensor in = ramp({3, 2});
    const auto out = session.run({{"x", &in}});
    ASSERT_EQ(out.size(), 1u);
    // The free dimension takes its size from the input, so the output is 3 by 2 here.
    ASSERT_EQ(out[0].shape(), (std::vector<int64_t>{3, 2}));
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[0][i], in[i] * 3.0f);
}

TEST(InferenceSession, DirectMLRequestsAreServedByTheCpuWhereDirectMLIsAbsent) {
    InferenceSession device(kData + "/scale2.onnx", SessionSettings{}, directml_device_providers(0));
    // The list asked for names DirectML alone, yet the CPU is expected: providers() tells what
    // serves the session, not what was requested.
    EXPECT_EQ(device.providers(), std::vector<std::string>{CPU_PROVIDER});
    InferenceSession first(kData + "/scale2.onnx", SessionSettings{}, directml_first_providers());
    EXPECT_EQ(first.providers().front(), CPU_PROVIDER);
}

TEST(InferenceSession, BadFilesFailNamingTheFile) {
    const std::string missing = kData + "/does_not_exist.onnx";
    // A try block instead of EXPECT_THROW, because the message is compared too. FAIL() returns
    // from the test, and an exception of another type escapes to the test framework, which reports
    // it.
    try {
        InferenceSession s(missing, SessionSettings{}, cpu_only_providers());
        FAIL() << "a missing model file was accepted";
    } catch (const ModelFileError& e) {
        EXPECT_EQ(std::string(e.what()), missing + ": no such file");
    }
    // A file that is not a model (this test's own source): the runtime's refusal.
    try {
        InferenceSession s(kData + "/make_models.py", SessionSettings{}, cpu_only_providers());
        FAIL() << "a file that is no model was accepted";
    } catch (const Ort::Exception& e) {
        // Only the start is compared; the rest is the runtime's own wording.
        EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("Load model from " + kData + "/make_models.py failed: "));
    }
}

TEST(InferenceSession, WrongInputShapeIsAFailedRun) {
    InferenceSession session(kData + "/scale2.onnx", SessionSettings{}, cpu_only_providers());
    // The last dimension is 5 where the model has 6. The session itself is already built, so the
    // error has to come from run.
    const Tensor wrong = ramp({1, 3, 4, 5});
    EXPECT_THROW(session.run({{"frame", &wrong}}), Ort::Exception);
}

// Models of fixed sizes that fit the upscaler contract, whose inner node asks for `copies` copies
// of the 1.6 MB input at once: a few run; just over the models' memory limit (what a hostile
// file would ask of a machine with that much memory free) is refused in the run, with the limit
// and the file named, for every kind of session options, before any of it is taken.
TEST(InferenceSession, ARunAskingForMoreThanTheModelsMemoryLimitIsRefused) {
    const test::TempDir dir("qex-memory-limit");
    // 3 * 270 * 480 floats of 4 bytes make 1,555,200 bytes.
    const int64_t copy_bytes = 3 * 270 * 480 * int64_t(sizeof(float));
    const Tensor in({1, 3, 270, 480}, 0.25f);
    struct Case {
        const char* what;
        int64_t copies;
        bool refused;
    };
    // The division rounds down, so adding 1 gives the smallest count that exceeds the limit. With
    // the 1024 MiB named in the message, 1,073,741,824 / 1,555,200 gives 690, so 691 copies are
    // asked for.
    const Case cases[] = {{"four copies", 4, false},
                          {"just over the limit", int64_t(MODEL_MEMORY_LIMIT_BYTES) / copy_bytes + 1, true}};
    for (const Case& c : cases) {
        const std::string file = (dir / (std::string("asks_") + std::to_string(c.copies) + ".onnx")).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load_model opens it. Binary mode keeps Windows from translating newline
        // bytes.
        std::ofstream(file, std::ios::binary) << onnx_test::upscaler_asking_for_copies(c.copies);
        for (SessionOptionsKind kind : {SessionOptionsKind::Defaults, SessionOptionsKind::Standard, SessionOptionsKind::Worker}) {
            // Outside the try block on purpose: the model must load in both cases, and only the
            // run may be refused.
            InferenceSession session = load_model(file, upscaler_contract(), SessionSettings{kind, 1, false}, cpu_only_providers());
            if (!c.refused) {
                const std::vector<Tensor> out = session.run({{"x", &in}});
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{1, 3, 540, 960}));
                // The input is 0.25 throughout, so one element from the middle of the output is
                // enough to show that the values came through.
                EXPECT_EQ(out[0][12345], 0.25f) << c.what;
                continue;
            }
            try {
                session.run({{"x", &in}});
                ADD_FAILURE() << c.what << ": the run was allowed";
            } catch (const ModelMemoryLimitError& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find("asks_" + std::to_string(c.copies) + ".onnx asks for more memory than the 1024 MiB"),
                          std::string::npos) << what;
            }
        }
    }
}

}  // namespace
}  // namespace qex
