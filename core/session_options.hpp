// SPDX-License-Identifier: GPL-3.0-or-later
// The three sets of session options (runtime defaults, standard, worker) with the thread count
// and spinning every session gets explicitly.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace qex {

// Intra-op thread count used when a caller does not choose one. The runtime's own default
// starts one pinned thread per core, overriding the process's CPU affinity, so every session
// gets an explicit count.
int default_intra_op_threads();

enum class SessionOptionsKind {
    Defaults,  // the runtime's defaults (device probing)
    Standard,  // log severity 4 (fatal only)
    Worker,    // log severity 4, memory pattern off, sequential execution
};

struct SessionSettings {
    SessionOptionsKind kind = SessionOptionsKind::Standard;
    int intra_op_threads = 0;     // 0: default_intra_op_threads()
    bool allow_spinning = true;   // intra-op worker threads spin while waiting for work
    // Sizes for a model's free (named) dimensions: the runtime then plans the session for those
    // shapes as for a fixed-size file, which runs markedly faster on the CPU.
    std::vector<std::pair<std::string, int64_t>> free_dimensions{};
};

Ort::SessionOptions make_session_options(const SessionSettings& settings);

}  // namespace qex
