#include "core/ort_environment.hpp"

namespace qex {

Ort::Env& ort_env() {
    // Never destroyed: a worker thread that was let go after its bounded join may still run a
    // session while the process exits, and the environment must outlive every session.
    static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "corvanta");
    return *env;
}

std::vector<std::string> available_providers() {
    return Ort::GetAvailableProviders();
}

}  // namespace qex
