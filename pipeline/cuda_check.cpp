// SPDX-License-Identifier: GPL-3.0-or-later
// The zero-CUDA check of --verify: no CUDA-based tensor or array library among the modules loaded
// into the process.
#include "pipeline/diagnostics.hpp"

#include <algorithm>
#include <filesystem>

#include "platform/process.hpp"

namespace qex {

namespace {

std::string basename_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// True when `name` is the shared object `stem` (libX.so, libX.so.1, or a wheel's libX-hash.so).
bool is_library(const std::string& name, const std::string& stem) {
    return name.rfind(stem + ".so", 0) == 0 || (name.rfind(stem + "-", 0) == 0 && name.find(".so") != std::string::npos);
}

bool has_directory(const std::string& path, const std::string& dir) {
    for (const auto& part : std::filesystem::path(path).parent_path()) {
        if (part == dir) return true;
    }
    return false;
}

struct CudaLibrary {
    const char* finding;
    bool (*matches)(const std::string& path);
};

// Checked in this order: the deep-learning tensor library, its CUDA component, the CUDA array
// library.
const CudaLibrary CUDA_LIBRARIES[] = {
    {"PyTorch (libtorch) is loaded",
     [](const std::string& path) {
         const std::string name = basename_of(path);
         return is_library(name, "libtorch") || is_library(name, "libtorch_cpu") ||
                is_library(name, "libtorch_python") || is_library(name, "libc10");
     }},
    {"PyTorch CUDA (libtorch_cuda) is loaded",
     [](const std::string& path) {
         const std::string name = basename_of(path);
         return is_library(name, "libtorch_cuda") || is_library(name, "libtorch_cuda_cpp") ||
                is_library(name, "libtorch_cuda_cu") || is_library(name, "libc10_cuda");
     }},
    {"CuPy is loaded",
     [](const std::string& path) {
         return has_directory(path, "cupy") || has_directory(path, "cupy_backends") ||
                is_library(basename_of(path), "libcupy");
     }},
};

}  // namespace

bool verify_zero_cuda(std::ostream& out) {
    return verify_zero_cuda(out, loaded_modules());
}

bool verify_zero_cuda(std::ostream& out, const std::vector<std::string>& modules) {
    std::vector<std::string> findings;
    for (const CudaLibrary& library : CUDA_LIBRARIES) {
        if (std::any_of(modules.begin(), modules.end(), library.matches)) findings.emplace_back(library.finding);
    }
    if (!findings.empty()) {
        out << "  [WARN] CUDA contamination detected:\n";
        for (const std::string& finding : findings) out << "    - " << finding << "\n";
        out.flush();
        return false;
    }
    out << "  [OK] Zero CUDA\n";
    out.flush();
    return true;
}

}  // namespace qex
