#include "core/base_dir.hpp"

#include "platform/process.hpp"

namespace qex {

std::filesystem::path base_directory() {
    return executable_path().parent_path();
}

std::string base_path(const std::string& relative) {
    return (base_directory() / relative).string();
}

}  // namespace qex
