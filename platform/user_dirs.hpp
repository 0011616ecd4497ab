// SPDX-License-Identifier: GPL-3.0-or-later
// The user's own directories: where programs keep their settings and where pictures go.
#pragma once

#include <filesystem>

namespace qex {

// The directory for this program's settings: $XDG_CONFIG_HOME/corvanta, else
// ~/.config/corvanta (not created here).
std::filesystem::path settings_directory();

// Where screenshots go: $XDG_PICTURES_DIR when set (absolute), else the pictures directory of
// the desktop's user-dirs.dirs ($XDG_CONFIG_HOME/user-dirs.dirs, ~/.config/user-dirs.dirs), else
// the home directory. Not created here.
std::filesystem::path pictures_directory();

}  // namespace qex
