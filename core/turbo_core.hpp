// SPDX-License-Identifier: GPL-3.0-or-later
// TurboCore: loads the native library from the base directory at run time, binds its ten
// exports by name and runs each operation through it; when the library cannot be used it runs
// the reference operations instead. The choice is made once, at construction.
//
// Decisions where the behaviour is ours to choose:
//  - warp on an available core without a live context falls back to reference_warp;
//  - a null handle from turbo_init counts as no context;
//  - a second init_context releases the first context before making a new one;
//  - a flow larger than the context's warp buffers is refused with an exception rather than
//    letting the kernel write past them;
//  - a processor without AVX2 is reported like an unusable library (the "Failed to load DLL"
//    pair of lines) and the reference path is used, so the program never executes an AVX2
//    instruction it cannot run.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "core/delegating_core.hpp"

namespace qex {

class NativeCore;

// Threads of a native warp_full unless set otherwise.
inline constexpr int DEFAULT_WARP_FULL_THREADS = 2;

class TurboCore : public DelegatingCore {
public:
    // dll_path: the library file; by default TURBO_LIBRARY_FILE in the base directory.
    // Construction messages go to `out`.
    explicit TurboCore(std::optional<std::string> dll_path = std::nullopt,
                       std::ostream& out = std::cout);
    ~TurboCore() override;
    TurboCore(const TurboCore&) = delete;
    TurboCore& operator=(const TurboCore&) = delete;

    bool available() const override { return _native != nullptr; }
    const std::string& dll_path() const { return _dll_path; }
    bool has_context() const;
    // Version text reported by the library ("" when unavailable).
    const std::string& version() const { return _version; }

    // Threads of one warp_full in the native library: 1 (the calling thread) or 2.
    int warp_full_threads() const { return _warp_full_threads; }
    void set_warp_full_threads(int threads);

private:
    std::string _dll_path;
    std::string _version;
    int _warp_full_threads = DEFAULT_WARP_FULL_THREADS;
    NativeCore* _native = nullptr;    // the core in _ops when the library loaded
};

// The command that builds the native library, named in the "DLL not found" hint.
inline constexpr const char* TURBO_BUILD_COMMAND = "scripts/build";

}  // namespace qex
