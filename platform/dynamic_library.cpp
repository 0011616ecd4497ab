// SPDX-License-Identifier: GPL-3.0-or-later
// What both platforms' DynamicLibrary share: a library named by path is taken only by an
// absolute one, so the system's search never chooses which file is loaded.

#include "platform/dynamic_library.hpp"

#include <filesystem>

namespace qex {

namespace {

const std::string& absolute_only(const std::string& path) {
    if (path.empty() || !std::filesystem::path(std::u8string(path.begin(), path.end())).is_absolute())
        throw std::runtime_error("not an absolute path, refused: " + path);
    return path;
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& path) : DynamicLibrary(absolute_only(path), Searched{}) {}

std::unique_ptr<DynamicLibrary> DynamicLibrary::from_system_search(const std::string& name) {
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(name, Searched{}));
}

}  // namespace qex
