// The base directory: where the program's own files lie (the native library and models/).
// It is the directory of the running executable.
#pragma once

#include <filesystem>
#include <string>

namespace qex {

std::filesystem::path base_directory();

// base_directory() / relative, as a string (e.g. model_path(ESPCN_ONNX)).
std::string base_path(const std::string& relative);

}  // namespace qex
