// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qex {

namespace {

std::filesystem::path absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};  // relative values are ignored, as XDG says
    return value;
}

std::filesystem::path home_directory() {
    if (auto home = absolute_variable("HOME"); !home.empty()) return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/tmp";
}

}  // namespace

std::filesystem::path settings_directory() {
    std::filesystem::path base = absolute_variable("XDG_CONFIG_HOME");
    if (base.empty()) base = home_directory() / ".config";
    return base / "corvanta";
}

std::filesystem::path pictures_directory() {
    std::filesystem::path pictures = absolute_variable("XDG_PICTURES_DIR");
    return pictures.empty() ? home_directory() : pictures;
}

}  // namespace qex
