// SPDX-License-Identifier: GPL-3.0-or-later
// What every platform's adapter listing shares: the names of the adapter types, the software
// adapter switch and the choice of one adapter.

#include "platform/gpu_adapters.hpp"

#include <cstdlib>
#include <cstring>

namespace qex {

// Adapter types get their names here, and one adapter is chosen from a list by ranking those
// types. Software adapters take part only when the caller allows it, and adapters of type Other
// are passed over, so the choice can be empty even for a list that is not.
const char* gpu_adapter_type_name(GpuAdapterType type) {
    switch (type) {
        case GpuAdapterType::Integrated: return "integrated";
        case GpuAdapterType::Discrete: return "discrete";
        case GpuAdapterType::Virtual: return "virtual";
        case GpuAdapterType::Cpu: return "cpu";
        case GpuAdapterType::Other: break;
    }
    return "other";
}

bool software_gpu_allowed() {
    const char* allow = std::getenv(ALLOW_SOFTWARE_GPU_ENV);
    return allow != nullptr && std::strcmp(allow, "1") == 0;
}

namespace {

int preference_rank(GpuAdapterType type) {
    switch (type) {
        case GpuAdapterType::Integrated: return 0;
        case GpuAdapterType::Discrete: return 1;
        case GpuAdapterType::Virtual: return 2;
        case GpuAdapterType::Cpu: return 3;
        case GpuAdapterType::Other: break;
    }
    return 4;
}

}  // namespace

std::optional<GpuAdapter> preferred_gpu_adapter(const std::vector<GpuAdapter>& adapters, bool allow_software) {
    std::optional<GpuAdapter> best;
    for (const GpuAdapter& adapter : adapters) {
        if (adapter.type == GpuAdapterType::Cpu && !allow_software) continue;
        if (adapter.type == GpuAdapterType::Other) continue;
        // Strictly less keeps the first listed among equals: for discrete, integrated, integrated
        // the ranks 1, 0, 0 replace the best once and leave the second integrated adapter unused.
        if (!best || preference_rank(adapter.type) < preference_rank(best->type)) best = adapter;
    }
    return best;
}

}  // namespace qex
