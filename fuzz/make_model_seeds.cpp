// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the seed corpus of the model fuzzer into the directory given: small model files that
// fit the upscaler and flow contracts and a few that break them, made with the tests' writer
// (the fuzzer mutates from there; the shipped upscaler file is added beside them by the script).
#include <cstdio>
#include <string>

#include "tests/support/onnx_writer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_model_seeds DIRECTORY\n");
        return 2;
    }
    using namespace qex::onnx_test;
    const std::string dir = argv[1];
    const FakeValue img0{"img0", ONNX_FLOAT, {1, 3, 192, 320}, {}};
    const FakeValue img1{"img1", ONNX_FLOAT, {1, 3, 192, 320}, {}};
    const FakeValue timestep{"timestep", ONNX_FLOAT, {1, 1, 192, 320}, {}};
    const FakeValue flow{"flow", ONNX_FLOAT, {1, 4, 192, 320}, {}};
    const FakeValue mask{"mask", ONNX_FLOAT, {1, 1, 192, 320}, {}};
    const FakeValue small{"lr", ONNX_FLOAT, {1, 3, 270, 480}, {}};
    const FakeValue big{"sr", ONNX_FLOAT, {1, 3, 540, 960}, {}};
    write_onnx_model(dir + "/flow_fits.onnx", {img0, img1, timestep}, {flow, mask});
    write_onnx_model(dir + "/flow_free_batch.onnx", {img0, img1, timestep},
                     {{"flow", ONNX_FLOAT, {-1, 4, 192, 320}, {0, 4, 192, 320}}, mask});
    write_onnx_model(dir + "/flow_small_mask.onnx", {img0, img1, timestep},
                     {flow, {"mask", ONNX_FLOAT, {1, 1, -1, -1}, {1, 1, 96, 160}}});
    write_onnx_model(dir + "/upscaler_fits.onnx", {small}, {big});
    write_onnx_model(dir + "/upscaler_bytes.onnx", {small}, {{"sr", ONNX_UINT8, {1, 3, 540, 960}, {}}});
    return 0;
}
