// SPDX-License-Identifier: GPL-3.0-or-later
// Loading a shared library at run time by full path and looking up its exports by name.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

// The file name this platform gives a shared library built from STEM (a string literal):
// libSTEM.so on Linux, STEM.dll on Windows.
#if defined(_WIN32)
#define QEX_SHARED_LIBRARY_NAME(stem) stem ".dll"
#else
#define QEX_SHARED_LIBRARY_NAME(stem) "lib" stem ".so"
#endif

namespace qex {

class DynamicLibrary {
public:
    // Loads the library at the absolute `path`; a relative one is refused, since the loader
    // would look for it in its search path (or the current directory). Throws
    // std::runtime_error with the loader's message when it cannot be loaded.
    explicit DynamicLibrary(const std::string& path);

    // Loads a library of the system by file name, through the dynamic loader's own search. Only
    // for a library that is not ours (the Vulkan loader); never for the program's own files.
    static std::unique_ptr<DynamicLibrary> from_system_search(const std::string& name);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Address of the export `name`; throws std::runtime_error when it is missing.
    void* symbol(const char* name) const;
    // Address of the export `name`, or nullptr.
    void* find_symbol(const char* name) const;

    // Unloading is optional: the native library is kept for the life of the process.
    void keep_loaded() { _keep = true; }

private:
    struct Searched {};
    DynamicLibrary(const std::string& name, Searched);

    void* _handle = nullptr;
    bool _keep = false;
};

}  // namespace qex
