// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/session_options.hpp"

#include <thread>

#include <onnxruntime_session_options_config_keys.h>

#include "core/ort_environment.hpp"

namespace qex {

int default_intra_op_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores >= 2 ? 2 : 1;
}

Ort::SessionOptions make_session_options(const SessionSettings& settings) {
    // Providers log through the environment while they are appended (the WebGPU provider starts
    // its device then): it must exist first.
    ort_env();
    Ort::SessionOptions options;
    if (settings.kind != SessionOptionsKind::Defaults) options.SetLogSeverityLevel(4);
    if (settings.kind == SessionOptionsKind::Worker) {
        options.DisableMemPattern();
        options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    }
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(settings.intra_op_threads > 0 ? settings.intra_op_threads
                                                               : default_intra_op_threads());
    options.SetInterOpNumThreads(1);
    if (!settings.allow_spinning) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    for (const auto& [name, size] : settings.free_dimensions)
        Ort::ThrowOnError(Ort::GetApi().AddFreeDimensionOverrideByName(options, name.c_str(), size));
    // The environment's shared arena, whose size limits what all sessions together may take.
    options.AddConfigEntry(kOrtSessionOptionsConfigUseEnvAllocators, "1");
    return options;
}

}  // namespace qex
