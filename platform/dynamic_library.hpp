// Loading a shared library at run time by full path and looking up its exports by name.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace qex {

class DynamicLibrary {
public:
    // Loads the library at `path` (no search path is used). Throws std::runtime_error with the
    // loader's message when it cannot be loaded.
    explicit DynamicLibrary(const std::string& path);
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
    void* _handle = nullptr;
    bool _keep = false;
};

}  // namespace qex
