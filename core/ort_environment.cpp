// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/ort_environment.hpp"

namespace qex {

Ort::Env& ort_env() {
    // Never destroyed: a worker thread that was let go after its bounded join may still run a
    // session while the process exits, and the environment must outlive every session.
    static Ort::Env* env = [] {
        auto* created = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "corvanta");
        // The runtime's own choices (growth by powers of two) except the limit.
        const Ort::ArenaCfg arena(MODEL_MEMORY_LIMIT_BYTES, -1, -1, -1);
        created->CreateAndRegisterAllocator(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault), arena);
        return created;
    }();
    return *env;
}

bool is_memory_limit_error(const std::string& runtime_message) {
    // The arena's wording when a request does not fit what is left of its limit.
    return runtime_message.find("Available memory of") != std::string::npos &&
           runtime_message.find("is smaller than requested bytes") != std::string::npos;
}

std::vector<std::string> available_providers() {
    return Ort::GetAvailableProviders();
}

}  // namespace qex
