// SPDX-License-Identifier: GPL-3.0-or-later
// The console diagnostics of the real-time command line: the native library's correctness
// self-test against the reference operations, a speed comparison of the two paths, the check
// that no CUDA-based library is loaded, and the environment report. Each writes to the stream it
// is given; none opens a window or touches capture or overlay. One file per tool:
// native_self_test.cpp, speed_comparison.cpp, cuda_check.cpp, environment_report.cpp.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/timing_stats.hpp"

namespace qex {

// How the reference (array-math) path is named in the diagnostics' lines.
inline constexpr const char* REFERENCE_LABEL = "Ref";

using BenchStats = TimingStats;

// Calls `op` warmup times untimed, then n times, timing each call alone.
BenchStats bench(const std::string& label, const std::function<void()>& op, int n = 200, int warmup = 20);

// One row of the speed comparison's summary table.
struct BenchRow {
    std::string name;
    double reference_ms = 0.0;
    double native_ms = 0.0;
    double speedup = 0.0;  // reference_ms / native_ms
};

// The summary table; TOTAL is the ratio of the summed means (0 when the native sum is 0).
std::string format_benchmark_summary(const std::vector<BenchRow>& rows);

// dll_path: the native library to test; by default the one TurboCore loads.
// Returns true when every test passed; false at once when the library is not available.
bool run_test_dll(std::ostream& out, const std::optional<std::string>& dll_path = std::nullopt);

void run_benchmark_compare(std::ostream& out, const std::optional<std::string>& dll_path = std::nullopt,
                           int n = 200, int warmup = 20);

// modules: file paths of the modules loaded into the process (by default, this process's).
// True when no CUDA-based tensor or array library is among them.
bool verify_zero_cuda(std::ostream& out);
bool verify_zero_cuda(std::ostream& out, const std::vector<std::string>& modules);

// What the environment report looks at; the defaults are this program's files.
struct EnvironmentPaths {
    std::optional<std::string> espcn_path;  // default: ESPCN_ONNX in the base directory
    std::optional<std::string> rife_path;   // default: RIFE_FLOW_ONNX in the base directory
    std::optional<std::string> dll_path;    // default: the library TurboCore loads
};

// Providers as a bracketed list of quoted names: ['A', 'B'].
std::string format_provider_list(const std::vector<std::string>& providers);

void run_environment_report(std::ostream& out, const EnvironmentPaths& paths = {});

}  // namespace qex
