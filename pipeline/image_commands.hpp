// SPDX-License-Identifier: GPL-3.0-or-later
// qex --upscale IN OUT and qex --interpolate FRAME0 FRAME1 OUT: the real-time pipeline's own
// processing on image files, without a display. Each input stands for a captured frame and goes
// the worker's way (simulate mode: reduced to 960 x 540; upscaled by the upscaler model through
// the processing core; reduced to 320 x 192 for the flow backend, static content held still),
// and the generated frame is made as the display loop makes it (generate_frame, warped at the
// display size from the two upscaled frames). The sessions run on the CPU, each model file
// checked against its contract as the worker checks it.
//
// Both return the program's exit status: 0 when the output was written, 1 when an input cannot
// be read, the frames differ in size, a model cannot be loaded or does not fit its contract, or
// the output cannot be written, each with one line on `err` naming the file and the reason (for
// a model that does not fit, model_refused_line).
#pragma once

#include <iostream>
#include <string>

#include "core/flow_estimator.hpp"

namespace qex {

struct ImageCommandOptions {
    bool simulate_mode = true;  // inputs are reduced to 960 x 540 first, as captured frames are
    FlowBackend flow = DEFAULT_FLOW_BACKEND;
    float timestep = 0.5f;      // where the generated frame lies between FRAME0 (0) and FRAME1 (1)
    std::string espcn_path;     // empty: the upscaler file the pipeline prefers
    std::string rife_path;      // empty: RIFE_FLOW_ONNX in the base directory
};

int run_upscale_command(const std::string& in_path, const std::string& out_path, const ImageCommandOptions& options,
                        std::ostream& out = std::cout, std::ostream& err = std::cerr);

int run_interpolate_command(const std::string& frame0_path, const std::string& frame1_path,
                            const std::string& out_path, const ImageCommandOptions& options,
                            std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace qex
