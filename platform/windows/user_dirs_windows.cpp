// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/user_dirs.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace qex {

namespace {

// Resolves the per-user settings and pictures folders through the shell's known-folder API. A
// failed lookup yields an empty path, which the two public functions answer with a second choice
// of folder.
std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    std::filesystem::path result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path)) && path != nullptr) result = path;
    // The shell allocates this string, so it is freed here whether or not the call succeeded;
    // CoTaskMemFree accepts null.
    CoTaskMemFree(path);
    return result;
}

}  // namespace

std::filesystem::path settings_directory() {
    std::filesystem::path base = known_folder(FOLDERID_RoamingAppData);
    if (base.empty()) base = std::filesystem::temp_directory_path();
    return base / "Corvanta";
}

std::filesystem::path pictures_directory() {
    std::filesystem::path pictures = known_folder(FOLDERID_Pictures);
    return pictures.empty() ? known_folder(FOLDERID_Profile) : pictures;
}

}  // namespace qex
