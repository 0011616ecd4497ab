// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/base_dir.hpp"

#include "platform/process.hpp"

namespace qex {

// Nothing is cached, so each call asks for the executable's path again.
std::filesystem::path base_directory() {
    const auto exe = executable_path();
    if (!exe) {
        throw BaseDirectoryUnknown(
            "the program's own directory is unknown (the running executable's path cannot be read)");
    }
    return exe->parent_path();
}

std::string base_path(const std::string& relative) {
    // `relative` must not be absolute, since operator/ would then drop the base directory;
    // make_preferred turns '/' into '\' on Windows.
    return (base_directory() / std::filesystem::path(relative).make_preferred()).string();
}

}  // namespace qex
