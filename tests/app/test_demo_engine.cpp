// SPDX-License-Identifier: GPL-3.0-or-later
// The demo engine on the real model files: cycle figures, the 60-cycle window, the reference
// fallback, and how a stop meets a worker that is loading or in the middle of a cycle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <numeric>
#include <thread>

#include "app/demo_engine.hpp"
#include "engine_test_support.hpp"
#include "tests/support/onnx_writer.hpp"
#include "core/base_dir.hpp"
#include "core/reference_ops.hpp"
#include "core/turbo_core.hpp"

namespace qex {
namespace {

using test::Gate;
using test::SpyCoreControl;

// Runs PipelineEngine on the calling thread through load_models, run_cycle and cleanup, then hands
// it to DemoPipeline, whose worker makes the same steps in the background. The thread tests share
// one pattern: a Gate holds the worker in loading or in a chosen warp, the test waits until it has
// arrived, stops or shuts down the pipeline, and then opens the gate. A shared SpyCoreControl
// counts the warps and logs events, so order is proved by log positions instead of by timing.
// Models must be loaded before a cycle, otherwise run_cycle throws. The count of outstanding
// workers is static, so a test that leaves a worker behind waits for it to end.
TEST(PipelineEngine, StartsWithZeroFiguresAndDoesNoWork) {
    PipelineEngine engine;
    EXPECT_FALSE(engine.running());
    EXPECT_FALSE(engine.stop_requested());
    EXPECT_EQ(engine.core(), nullptr);
    EXPECT_TRUE(engine.espcn_name().empty());
    EXPECT_EQ(engine.output_fps(), 0.0);
    EXPECT_EQ(engine.cycle_ms(), 0.0);
    EXPECT_TRUE(engine.cycle_window().empty());
    EXPECT_THROW(engine.run_cycle(), std::logic_error);
}

TEST(PipelineEngine, OutputFpsFollowsTheMeanFromTheSecondCycleOn) {
    PipelineEngine engine;
    engine.load_models();
    EXPECT_FALSE(engine.espcn_name().empty());

    const double first = engine.run_cycle();
    EXPECT_GT(first, 0.0);
    EXPECT_EQ(engine.cycle_ms(), first);
    EXPECT_EQ(engine.output_fps(), 0.0) << "one total is not a rate yet";
    EXPECT_GT(engine.espcn_ms(), 0.0);
    EXPECT_GT(engine.rife_ms(), 0.0);
    EXPECT_GT(engine.warp_ms(), 0.0);
    // The three stages are timed inside the cycle, so their sum may fall short of the total, the
    // rest being other work, but must not exceed it.
    EXPECT_LE(engine.espcn_ms() + engine.rife_ms() + engine.warp_ms(), first);

    const double second = engine.run_cycle();
    // The rate comes from the mean time, not from the mean of single rates: totals of 20 and 30 ms
    // give a mean of 25 ms and so 40 fps.
    EXPECT_DOUBLE_EQ(engine.output_fps(), 1000.0 / ((first + second) / 2.0));
    const double interval = 1000.0 / PipelineEngine::INPUT_FPS;
    // With two cycles each one on time is worth 50 points, so one on time and one late gives 50. A
    // total exactly equal to the input interval still counts as on time.
    EXPECT_DOUBLE_EQ(engine.on_time_rate(), 50.0 * ((first <= interval ? 1 : 0) + (second <= interval ? 1 : 0)));
    engine.cleanup();
}

TEST(PipelineEngine, WindowKeepsTheLastSixtyTotals) {
    PipelineEngine engine;
    engine.load_models();
    std::vector<double> totals;
    // One cycle more than the window holds, so exactly the first total has to drop out.
    for (int i = 0; i < 61; ++i) totals.push_back(engine.run_cycle());
    const std::vector<double> window = engine.cycle_window();
    ASSERT_EQ(window.size(), PipelineEngine::WINDOW_SIZE);
    // Exact comparison is right here: the window holds the very values run_cycle returned, oldest
    // first, and nothing is recomputed.
    EXPECT_EQ(window, std::vector<double>(totals.begin() + 1, totals.end()));
    const double mean = std::accumulate(window.begin(), window.end(), 0.0) / 60.0;
    // The mean is held at 0.1 ms or more, which caps the expected rate at 10000 fps and rules out
    // a division by zero.
    EXPECT_DOUBLE_EQ(engine.output_fps(), 1000.0 / std::max(mean, 0.1));
    const auto on_time = std::count_if(window.begin(), window.end(),
                                       [](double ms) { return ms <= 1000.0 / PipelineEngine::INPUT_FPS; });
    EXPECT_DOUBLE_EQ(engine.on_time_rate(), 100.0 * double(on_time) / 60.0) << "over the window, like the rate";
    engine.cleanup();
}

TEST(PipelineEngine, WithoutTheNativeLibraryGivesTheReferenceResults) {
    EngineSetup setup;
    // The engine builds its core through this hook. A path with no library behind it gives a core
    // object that exists but reports itself unavailable, which is a different case from a null
    // core.
    setup.make_core = [] {
        std::ostringstream quiet;
        return std::make_unique<TurboCore>((base_directory() / "no_such_library.so").string(), quiet);
    };
    PipelineEngine engine(setup);
    engine.load_models();
    ASSERT_NE(engine.core(), nullptr);
    EXPECT_FALSE(engine.core()->available());

    cv::Mat image(FLOW_H, FLOW_W, CV_8UC3);
    // The upper bound of randu is exclusive, so 256 is needed to reach the byte value 255.
    cv::randu(image, 0, 256);
    const RgbTensor tensor = engine.preprocess(image);
    const RgbTensor expected = reference_preprocess(image);
    // This has to end the test on a mismatch, because the next check reads tensor.size() elements
    // from both buffers.
    ASSERT_EQ(tensor.shape(), expected.shape());
    EXPECT_TRUE(std::equal(tensor.data(), tensor.data() + tensor.size(), expected.data()));
    // The infinity norm is the largest single difference, so zero means that no channel of any
    // pixel differs, which an average could hide.
    EXPECT_EQ(cv::norm(engine.postprocess(tensor), reference_postprocess(tensor), cv::NORM_INF), 0.0);

    Tensor flow({1, 4, FLOW_H, FLOW_W});
    // A one-row matrix header over the tensor's own memory: nothing is copied, so filling the view
    // with random numbers fills flow itself.
    cv::Mat flow_view(1, int(flow.size()), CV_32F, flow.data());
    // A normal spread around zero gives flow values of both signs and with fractions, so the
    // comparison covers more than whole-pixel shifts.
    cv::randn(flow_view, 0.0, 2.0);
    const Tensor mask({1, 1, FLOW_H, FLOW_W}, 0.25f);
    const cv::Mat warped = engine.warp(image, image.clone(), flow, mask, {UPSCALE_OUT_W, UPSCALE_OUT_H});
    EXPECT_EQ(cv::norm(warped, reference_warp(image, image.clone(), flow, mask, {UPSCALE_OUT_W, UPSCALE_OUT_H}),
                       cv::NORM_INF),
              0.0);
    engine.run_cycle();
    engine.cleanup();  // nothing to release: must not fail
    EXPECT_FALSE(engine.core()->available());
}

TEST(PipelineEngine, NativeCoreGetsItsContextWhenTheLibraryIsThere) {
    PipelineEngine engine;
    engine.load_models();
    auto* core = dynamic_cast<TurboCore*>(engine.core());
    ASSERT_NE(core, nullptr);
    // The skip leaves the test at this point, so the context checks below run just where the
    // library was loaded.
    if (!core->available()) GTEST_SKIP() << "native library not built in this configuration";
    EXPECT_TRUE(core->has_context());
    engine.run_cycle();
    engine.cleanup();
    // Cleanup gives up the context but keeps the core object, which is why the pointer taken
    // before it can still be asked.
    EXPECT_FALSE(core->has_context());
}

// Each backend makes the cycle's flow, loading its own model file (DIS needs none: a missing
// flow network file does not matter to it).
TEST(PipelineEngine, ACycleRunsTheChosenFlowBackend) {
    const std::string missing = (base_directory() / "models" / "missing_flow.onnx").string();
    for (const FlowBackend backend : {FlowBackend::Model, FlowBackend::Dis, FlowBackend::Hybrid}) {
        // Adds the backend's name to any failure message from this pass of the loop.
        SCOPED_TRACE(flow_backend_name(backend));
        EngineSetup setup;
        setup.flow = backend;
        PipelineEngine engine(setup);
        engine.load_models();
        ASSERT_NE(engine.flow(), nullptr);
        EXPECT_EQ(engine.flow()->backend(), backend);
        engine.run_cycle();
        EXPECT_GT(engine.rife_ms(), 0.0);
        engine.cleanup();

        setup.rife_model = missing;
        PipelineEngine without_network(setup);
        // Hybrid must load without its network file just as Dis does. The missing file is an error
        // for the Model backend alone.
        if (backend == FlowBackend::Model) EXPECT_ANY_THROW(without_network.load_models());
        else EXPECT_NO_THROW(without_network.load_models());
        // For the Model backend this follows a load that threw, so cleanup has to cope with an
        // engine that was never fully loaded.
        without_network.cleanup();
    }
}

TEST(PipelineEngine, MissingModelEndsTheWorkerWithAnErrorLine) {
    EngineSetup setup;
    setup.espcn_model = (base_directory() / "models" / "missing_model.onnx").string();
    auto control = std::make_shared<SpyCoreControl>();
    // Takes just the spy's core factory and leaves the rest of the setup alone, so the missing
    // model path above stays in force.
    setup.make_core = test::spy_setup(control).make_core;
    PipelineEngine engine(setup);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Called directly on the test's thread, so the captured output is complete when it returns. A
    // load error must end as a printed line and not as an exception leaving the worker.
    engine.run_worker();  // returns: loading failed
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match at the very start or not at all, so this is a
    // prefix test.
    EXPECT_EQ(out.rfind("[Pipeline] Error: ", 0), 0u) << out;
    EXPECT_NE(out.find("missing_model.onnx"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(err.find("missing_model.onnx"), std::string::npos) << "details on the error stream: " << err;
    EXPECT_FALSE(engine.running());
    // The core is built after the models have loaded, so a failed load must leave no trace of one
    // in the log.
    EXPECT_EQ(control->log.count("core_built"), 0);
}

TEST(PipelineEngine, AModelThatDoesNotFitEndsTheWorkerWithAFatalLine) {
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's model.
    const std::string model = (std::filesystem::temp_directory_path() /
                               ("qex_engine_flow_" + std::to_string(getpid()) + ".onnx")).string();
    const std::vector<onnx_test::FakeValue> inputs{{"img0", onnx_test::ONNX_FLOAT, {1, 3, FLOW_H, FLOW_W}, {}},
                                                 {"img1", onnx_test::ONNX_FLOAT, {1, 3, FLOW_H, FLOW_W}, {}},
                                                 {"timestep", onnx_test::ONNX_FLOAT, {1, 1, FLOW_H, FLOW_W}, {}}};
    // The flow output declares 0 as its first dimension where 1 is expected. This is the mismatch
    // the message below has to name.
    onnx_test::write_onnx_model(model, inputs,
                              {{"flow", onnx_test::ONNX_FLOAT, {0, 4, FLOW_H, FLOW_W}, {}},
                               {"mask", onnx_test::ONNX_FLOAT, {1, 1, FLOW_H, FLOW_W}, {}}});
    EngineSetup setup;
    setup.flow = FlowBackend::Model;
    setup.rife_model = model;
    auto control = std::make_shared<SpyCoreControl>();
    setup.make_core = test::spy_setup(control).make_core;
    PipelineEngine engine(setup);
    ::testing::internal::CaptureStdout();
    engine.run_worker();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::filesystem::remove(model);
    // The whole output is compared, so no further line may follow. The 192x320 in the text is
    // FLOW_H by FLOW_W, and a change of those constants breaks this string.
    EXPECT_EQ(out, "[FATAL] Model refused: " + model +
                       " does not fit the flow model contract: output \"flow\" has shape 0x4x192x320, "
                       "expected 1x4x192x320\n");
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(control->log.count("core_built"), 0) << "nothing runs after a refused model";
}

TEST(DemoPipeline, StartRegistersAndReturnsAtOnceStopUnregisters) {
    auto control = std::make_shared<SpyCoreControl>();
    auto load_gate = std::make_shared<Gate>();
    DemoPipeline pipeline(test::spy_setup(control, load_gate));
    EXPECT_EQ(pipeline.engine(), nullptr);
    pipeline.start_pipeline();  // returns although loading is held
    ASSERT_NE(pipeline.engine(), nullptr);
    EXPECT_FALSE(pipeline.engine()->running());
    ASSERT_TRUE(load_gate->wait_entered());
    load_gate->open();
    // Taken before the stop, because pipeline.engine() is null afterwards and the engine's flags
    // are still checked then.
    const auto engine = pipeline.engine();
    ASSERT_TRUE(test::wait_plain([&] { return engine->running(); }));
    // More warps than warm-up cycles means that at least one steady cycle has got as far as its
    // warp.
    ASSERT_TRUE(test::wait_plain([&] { return control->warps.load() > PipelineEngine::WARMUP_CYCLES; }));
    EXPECT_GT(engine->output_fps(), 0.0);
    pipeline.stop_pipeline();
    EXPECT_EQ(pipeline.engine(), nullptr);
    EXPECT_FALSE(engine->running());
    EXPECT_TRUE(engine->stop_requested());
    // Warm-up and steady cycles ran; the context was released once, after the last warp.
    EXPECT_GE(control->warps.load(), PipelineEngine::WARMUP_CYCLES + 1);
    const auto events = control->log.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "cleanup");
    EXPECT_EQ(control->log.count("cleanup"), 1);
    pipeline.stop_pipeline();  // nothing registered: nothing happens
    EXPECT_EQ(control->log.count("cleanup"), 1);
}

TEST(DemoPipeline, StopDuringLoadingReturnsAtOnceAndTheWorkerNeverRuns) {
    // A second F9 while the models load: the panel's thread must not wait for the whole load.
    auto control = std::make_shared<SpyCoreControl>();
    auto load_gate = std::make_shared<Gate>();
    DemoPipeline pipeline(test::spy_setup(control, load_gate));
    pipeline.start_pipeline();
    const auto engine = pipeline.engine();
    ASSERT_TRUE(load_gate->wait_entered());

    pipeline.stop_pipeline();  // returns although the load is still held
    // The gate is still shut, which proves that the stop returned without the load having gone on.
    EXPECT_FALSE(load_gate->is_open());
    EXPECT_EQ(pipeline.engine(), nullptr);
    // The pipeline has let go of the engine, but its worker is still held in loading and must stay
    // counted until it ends.
    EXPECT_EQ(DemoPipeline::outstanding_workers(), 1);
    // A marker in the spy's own log, written before the gate opens. The worker's later events can
    // then be ordered against it.
    control->log.add("load_released");
    load_gate->open();
    ASSERT_TRUE(test::wait_no_outstanding_workers());

    EXPECT_FALSE(engine->running());
    EXPECT_EQ(control->log.count("preprocess"), 0) << "a cycle ran after the stop";
    // The context made at the end of loading is released by the worker, after loading ended.
    const int released = control->log.index("load_released");
    const int init = control->log.index("init_context");
    const int cleanup = control->log.index("cleanup");
    // Both events must be found first: a negative index for a missing one could otherwise satisfy
    // the order checks below.
    ASSERT_GE(init, 0);
    ASSERT_GE(cleanup, 0);
    EXPECT_LT(released, init);
    EXPECT_LT(init, cleanup);
    EXPECT_EQ(control->log.count("cleanup"), 1);
}

TEST(DemoPipeline, StartAfterAStopDuringLoadingRunsANewEngine) {
    auto control = std::make_shared<SpyCoreControl>();
    auto load_gate = std::make_shared<Gate>();
    DemoPipeline pipeline(test::spy_setup(control, load_gate));
    pipeline.start_pipeline();
    ASSERT_TRUE(load_gate->wait_entered());
    pipeline.stop_pipeline();
    load_gate->open();  // both loads pass from here on
    pipeline.start_pipeline();
    const auto engine = pipeline.engine();
    ASSERT_TRUE(test::wait_plain([&] { return engine->running(); }));
    pipeline.stop_pipeline();
    // Two workers may still be ending, the abandoned one and the new one. Comparing the counts
    // earlier could catch a context that is made but not yet released.
    ASSERT_TRUE(test::wait_no_outstanding_workers());
    EXPECT_EQ(control->log.count("init_context"), control->log.count("cleanup"));
}

TEST(DemoPipeline, StopDuringACycleCleansUpAfterThatCycle) {
    auto control = std::make_shared<SpyCoreControl>();
    // Warps are counted from 1: with three warm-up cycles, say, the fifth warp would be held. It
    // is set before the start so that the worker finds it in place.
    control->gate_warp = PipelineEngine::WARMUP_CYCLES + 2;  // a steady cycle
    DemoPipeline pipeline(test::spy_setup(control));
    pipeline.start_pipeline();
    ASSERT_TRUE(control->warp_gate.wait_entered());

    std::atomic<bool> stopped{false};
    // The stop blocks until the cycle ends, and the cycle waits for this test to open the gate, so
    // calling it on this thread would hang.
    std::thread stopper([&] {
        pipeline.stop_pipeline();
        stopped = true;
    });
    // Gives a wrongly early return time to show itself. A slow machine cannot cause a false
    // failure, since the gate stays shut meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stopped.load()) << "stop_pipeline returned during a cycle";
    EXPECT_EQ(control->log.count("cleanup"), 0) << "context released while a warp ran";
    control->warp_gate.open();
    stopper.join();

    const auto events = control->log.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "warp_end");
    EXPECT_EQ(events.back(), "cleanup");
    EXPECT_EQ(control->warps.load(), PipelineEngine::WARMUP_CYCLES + 2) << "no cycle after the stop";
}

TEST(DemoPipeline, ShutdownLeavesALoadingWorkerWhichReleasesItsEngineItself) {
    auto control = std::make_shared<SpyCoreControl>();
    // Gate and control are shared pointers, so they outlive the pipeline that is destroyed below
    // while its worker still uses them.
    auto load_gate = std::make_shared<Gate>();
    {
        DemoPipeline pipeline(test::spy_setup(control, load_gate));
        pipeline.start_pipeline();
        ASSERT_TRUE(load_gate->wait_entered());
        pipeline.shutdown();  // must not wait for the load
        EXPECT_FALSE(load_gate->is_open());
        EXPECT_EQ(pipeline.engine(), nullptr);
        EXPECT_EQ(DemoPipeline::outstanding_workers(), 1);
    }  // the record goes away while its worker still loads
    load_gate->open();
    ASSERT_TRUE(test::wait_no_outstanding_workers());
    EXPECT_EQ(control->log.count("preprocess"), 0);
    EXPECT_LT(control->log.index("init_context"), control->log.index("cleanup"));
    EXPECT_EQ(control->log.count("cleanup"), 1);
}

TEST(DemoPipeline, ShutdownWaitsForTheCycleInProgress) {
    auto control = std::make_shared<SpyCoreControl>();
    control->gate_warp = PipelineEngine::WARMUP_CYCLES + 1;
    DemoPipeline pipeline(test::spy_setup(control));
    pipeline.start_pipeline();
    ASSERT_TRUE(control->warp_gate.wait_entered());
    // Shutdown blocks this thread, so another one has to open the gate. It logs its marker first,
    // which lets the check below prove that the release came after the cycle was let go.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        control->log.add("cycle_released");
        control->warp_gate.open();
    });
    pipeline.shutdown();
    opener.join();
    EXPECT_EQ(DemoPipeline::outstanding_workers(), 0);
    EXPECT_LT(control->log.index("cycle_released"), control->log.index("cleanup"));
    EXPECT_EQ(control->log.events().back(), "cleanup");
}

TEST(DemoPipeline, ShutdownGivesUpOnACycleThatOutlastsItsWait) {
    auto control = std::make_shared<SpyCoreControl>();
    control->gate_warp = PipelineEngine::WARMUP_CYCLES + 1;
    DemoPipeline pipeline(test::spy_setup(control));
    pipeline.start_pipeline();
    ASSERT_TRUE(control->warp_gate.wait_entered());
    // The warp is held for longer than these 50 ms, so the wait has to run out. Cleanup then stays
    // with the worker, which must do it once its cycle is over.
    pipeline.shutdown(std::chrono::milliseconds(50));
    EXPECT_EQ(DemoPipeline::outstanding_workers(), 1);
    EXPECT_EQ(control->log.count("cleanup"), 0);
    control->warp_gate.open();
    ASSERT_TRUE(test::wait_no_outstanding_workers());
    EXPECT_EQ(control->log.events().back(), "cleanup");
}

}  // namespace
}  // namespace qex
