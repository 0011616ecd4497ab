// SPDX-License-Identifier: GPL-3.0-or-later
// qex --upscale IN OUT and qex --interpolate FRAME0 FRAME1 OUT: the real-time pipeline's own
// processing on image files, without a display. Each input stands for a captured frame and goes
// the worker's way on the frame path chosen (pipeline/frame_path.hpp):
//  - game path (the default): --upscale runs the network at IN's own size and writes OUT at
//    twice it (960 x 540 -> 1920 x 1080); --interpolate generates the frame at the frames' own
//    size from the frames themselves, with no upscale, along a flow estimated at
//    flow_size_for(their size), as the overlay shows it where the window covers the game's size;
//  - fixed path: inputs reduced to 960 x 540 (simulate mode), upscaled from 480 x 270, flow at
//    320 x 192, the generated frame warped from the two upscaled frames at 960 x 540.
// Static content is held still, and the generated frame is made as the display loop makes it
// (generate_frame). The sessions run on the CPU, each model file checked against its contract
// (at the size it runs) as the worker checks it.
//
// Both return the program's exit status: 0 when the output was written, 1 when an input cannot
// be read, the frames differ in size, a model cannot be loaded or does not fit its contract, or
// the output cannot be written, each with one line on `err` naming the file and the reason (for
// a model that does not fit, model_refused_line).
#pragma once

#include <iostream>
#include <string>

#include "core/flow_estimator.hpp"
#include "pipeline/frame_path.hpp"

namespace qex {

struct ImageCommandOptions {
    FramePath frame_path = DEFAULT_FRAME_PATH;
    bool simulate_mode = true;  // fixed path: inputs are reduced to 960 x 540 first, as captured frames are
    FlowBackend flow = DEFAULT_FLOW_BACKEND;
    float timestep = 0.5f;      // where the generated frame lies between FRAME0 (0) and FRAME1 (1)
    std::string espcn_path;     // empty: the upscaler file the frame path loads
    // Game path: Lite upscales with the lite network (ESPCN_LITE_ANYSIZE_ONNX); Auto and Full
    // with the full one (an image command has no frame interval to fit).
    UpscalerChoice upscaler = UpscalerChoice::Auto;
    std::string rife_path;      // empty: RIFE_FLOW_ONNX in the base directory
};

int run_upscale_command(const std::string& in_path, const std::string& out_path, const ImageCommandOptions& options,
                        std::ostream& out = std::cout, std::ostream& err = std::cerr);

int run_interpolate_command(const std::string& frame0_path, const std::string& frame1_path,
                            const std::string& out_path, const ImageCommandOptions& options,
                            std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace qex
