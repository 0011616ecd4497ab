// SPDX-License-Identifier: GPL-3.0-or-later
// The child the Windows SupervisedProcess tests start: what it does is the first argument.
//   lines --status-fd N   one line on standard output, standard error and the status pipe;
//                          then reads standard input to its end and exits with status 3
//   args ARG...           prints each argument on a line of its own, exactly as received
//   wait [DELAY_MS] --status-fd N
//                          waits DELAY_MS (none by default) before it takes interrupts, says
//                          "state=running input_fps=30" on the status pipe, then waits for the
//                          interrupt (at most a minute) and exits with status 0 when it came
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/console_interrupt.hpp"
#include "platform/line_writer.hpp"

namespace {

std::unique_ptr<qex::InheritedLineWriter> status_writer(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--status-fd") return std::make_unique<qex::InheritedLineWriter>(std::stoi(argv[i + 1]));
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) std::cout << argv[i] << "\n";
        return 0;
    }
    auto status = status_writer(argc, argv);
    if (!status || !status->valid()) {
        std::cerr << "no status pipe\n";
        return 2;
    }
    if (mode == "lines") {
        std::cout << "out line" << std::endl;
        std::cerr << "err line" << std::endl;
        status->write_line("state=x");
        // Standard input is the null device: this ends at once.
        while (std::getchar() != EOF) {
        }
        return 3;
    }
    if (mode == "wait") {
        const int delay_ms = argc > 2 && std::string(argv[2]) != "--status-fd" ? std::stoi(argv[2]) : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const qex::ConsoleInterruptScope scope;
        status->write_line("state=running input_fps=30");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!scope.interrupted() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::cout << (scope.interrupted() ? "interrupted" : "not interrupted") << std::endl;
        return scope.interrupted() ? 0 : 1;
    }
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
