// SPDX-License-Identifier: GPL-3.0-or-later
// The base directory: where the program's own files lie (the native library and models/).
// It is the directory of the running executable, and only that: when the executable's path
// cannot be read, there is no base directory (never the current directory or a search path,
// from which a planted library or model would be loaded).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qex {

// The executable's path could not be read.
class BaseDirectoryUnknown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws BaseDirectoryUnknown when the executable's path cannot be read.
std::filesystem::path base_directory();

// base_directory() / relative, as a string (e.g. base_path(ESPCN_ONNX)); throws like it.
std::string base_path(const std::string& relative);

}  // namespace qex
