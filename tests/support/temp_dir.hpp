// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: a private folder under the system's temporary directory with a name of its own
// (made with create_directory, which fails where the name is taken), removed with everything in it when the object goes away. Tests that run in
// parallel, or a run of another build on the same machine, never meet in it.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace qex::test {

class TempDir {
public:
    // `prefix` starts the folder's name, so a folder left by a killed test says whose it was.
    explicit TempDir(const std::string& prefix = "qex-test") {
        std::random_device seed;
        std::mt19937_64 random(seed());
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = base / (prefix + "-" + std::to_string(random() % 1000000000));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, ec);
                _path = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot make a private folder under " + base.string());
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
