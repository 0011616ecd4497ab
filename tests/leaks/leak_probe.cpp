// SPDX-License-Identifier: GPL-3.0-or-later
// qex_leak_probe [--leak]: lists the Vulkan adapters (which loads the machine's Vulkan drivers
// and closes them again, as the programs do), prints how many there are, and with --leak loses
// one block of its own before it ends: what LeakSanitizer must still report while the drivers'
// own blocks are not reported.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gpu_adapters.hpp"

namespace {

__attribute__((noinline)) void qex_probe_loses_a_block() {
    void* block = std::malloc(77);
    std::memset(block, 1, 77);
    asm volatile("" : : "r"(block) : "memory");  // the block is used, then its last pointer goes
}

}  // namespace

int main(int argc, char** argv) {
    const auto adapters = qex::list_gpu_adapters();
    std::printf("adapters: %zu\n", adapters ? adapters->size() : size_t(0));
    std::fflush(stdout);  // the leak report ends the process without flushing
    if (argc > 1 && std::string(argv[1]) == "--leak") qex_probe_loses_a_block();
    return 0;
}
