// The real-time pipeline's command-line entry. For now it offers the diagnostics only: the
// banner, the zero-CUDA line, then --test-dll, --benchmark-compare or --verify (first given wins).
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "pipeline/diagnostics.hpp"

namespace {

constexpr const char* VERSION = "4.0.0";
const std::string ENGINE_TITLE = std::string("QEX v4 -- Turbo (native AVX2 acceleration) v") + VERSION;

void print_banner(std::ostream& out) {
    const std::string rule(60, '=');
    out << "\n" << rule << "\n"
        << "  " << ENGINE_TITLE << "\n"
        << "  1080p@60fps without a dedicated GPU.\n"
        << "  No CUDA, no deep-learning framework: integrated GPU + CPU + AVX2.\n"
        << rule << "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{ENGINE_TITLE, "qex"};
    bool test_dll = false;
    bool benchmark_compare = false;
    bool verify = false;
    app.add_flag("--test-dll", test_dll, "Test the native library against the array-math path");
    app.add_flag("--benchmark-compare", benchmark_compare,
                 "Benchmark the array-math path (v3) against the native library (v4)");
    app.add_flag("--verify", verify, "Verify zero CUDA dependencies");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);  // prints help (status 0) or the usage error
        return code == 0 ? 0 : 2;
    }

    print_banner(std::cout);
    qex::verify_zero_cuda(std::cout);

    if (test_dll) {
        qex::run_test_dll(std::cout);  // the outcome is in the printed lines, not the exit status
        return 0;
    }
    if (benchmark_compare) {
        qex::run_benchmark_compare(std::cout);
        return 0;
    }
    if (verify) {
        qex::run_environment_report(std::cout);
        return 0;
    }
    std::cout.flush();
    std::cerr << "The real-time pipeline is not in this build yet; use --test-dll, --benchmark-compare or --verify.\n";
    return 1;
}
