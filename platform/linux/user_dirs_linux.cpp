// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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
    // Reached when HOME is unset, empty or relative; the password database is then asked about the
    // real user id.
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/tmp";
}

std::filesystem::path config_home() {
    std::filesystem::path base = absolute_variable("XDG_CONFIG_HOME");
    return base.empty() ? home_directory() / ".config" : base;
}

// One directory of user-dirs.dirs, the file xdg-user-dirs-update writes: lines such as
//   XDG_PICTURES_DIR="$HOME/Pictures"
// The value is in double quotes, relative to the home directory ("$HOME/...") or absolute, with
// backslash escapes. Empty when the file has no such line or its value is of another form.
std::filesystem::path user_dirs_entry(const std::string& name) {
    std::ifstream in(config_home() / "user-dirs.dirs");
    std::string line;
    std::filesystem::path found;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, name.size() + 1, name + "=") != 0) continue;
        std::string value = line.substr(start + name.size() + 1);
        if (value.size() < 2 || value.front() != '"') continue;
        std::string text;
        bool closed = false;
        for (size_t i = 1; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) text += value[++i];
            else if (value[i] == '"') { closed = true; break; }
            else text += value[i];
        }
        if (!closed) continue;
        if (text == "$HOME") found = home_directory();
        else if (text.rfind("$HOME/", 0) == 0) found = home_directory() / text.substr(6);
        else if (!text.empty() && text[0] == '/') found = text;
        // A later line of the same name wins, as when the file is sourced by a shell.
    }
    return found.lexically_normal();
}

}  // namespace

std::filesystem::path settings_directory() {
    return config_home() / "corvanta";
}

std::filesystem::path pictures_directory() {
    std::filesystem::path pictures = absolute_variable("XDG_PICTURES_DIR");
    if (pictures.empty()) pictures = user_dirs_entry("XDG_PICTURES_DIR");
    return pictures.empty() ? home_directory() : pictures;
}

}  // namespace qex
