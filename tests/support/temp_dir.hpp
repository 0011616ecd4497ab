// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: a private folder under the system's temporary directory with a name of its own
// (mkdtemp), removed with everything in it when the object goes away. Tests that run in
// parallel, or a run of another build on the same machine, never meet in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qex::test {

class TempDir {
public:
    // `prefix` starts the folder's name, so a folder left by a killed test says whose it was.
    explicit TempDir(const std::string& prefix = "qex-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a private folder like " + pattern);
        _path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    // A path inside the folder.
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

}  // namespace qex::test
