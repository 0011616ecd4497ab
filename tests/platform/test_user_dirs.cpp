// SPDX-License-Identifier: GPL-3.0-or-later
// Where screenshots go: the environment's XDG_PICTURES_DIR, else the desktop's user-dirs.dirs
// (what xdg-user-dirs-update writes on most desktops), else the home directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/user_dirs.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;

// A private home with its own config directory; the variables it sets are put back afterwards.
class UserDirs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/user-dirs-XXXXXX";
        home = mkdtemp(pattern);
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_PICTURES_DIR"}) {
            const char* value = getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_PICTURES_DIR");
        fs::create_directories(home / ".config");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        fs::remove_all(home);
    }
    void write_user_dirs(const fs::path& config, const std::string& text) {
        fs::create_directories(config);
        std::ofstream(config / "user-dirs.dirs") << text;
    }
    fs::path home;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

const char* const DEBIAN_FILE =
    "# This file is written by xdg-user-dirs-update\n"
    "# If you want to change or add directories, just edit the line you're\n"
    "# interested in. All local changes will be retained on the next run.\n"
    "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
    "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
    "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
    "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n";

TEST_F(UserDirs, ThePicturesDirectoryOfTheDesktopsUserDirsFile) {
    EXPECT_EQ(pictures_directory(), home) << "no file: the home directory";

    write_user_dirs(home / ".config", DEBIAN_FILE);
    EXPECT_EQ(pictures_directory(), home / "Bilder");

    // XDG_CONFIG_HOME says where the file is.
    const fs::path elsewhere = home / "elsewhere";
    write_user_dirs(elsewhere, "XDG_PICTURES_DIR=\"/srv/shots\"\n");
    setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
    EXPECT_EQ(pictures_directory(), fs::path("/srv/shots"));

    // The environment's own value comes first.
    setenv("XDG_PICTURES_DIR", "/mnt/pictures", 1);
    EXPECT_EQ(pictures_directory(), fs::path("/mnt/pictures"));
}

TEST_F(UserDirs, ValuesOfTheFileAsAShellReadsThem) {
    const std::pair<const char*, fs::path> cases[] = {  // the file, the directory below the home
        {"XDG_PICTURES_DIR=\"$HOME/My Pictures\"\n", fs::path("My Pictures")},
        {"  XDG_PICTURES_DIR=\"$HOME/a\\\"b\\\\c\"  # note\n", fs::path("a\"b\\c")},
        {"XDG_PICTURES_DIR=\"$HOME/one\"\nXDG_PICTURES_DIR=\"$HOME/two\"\n", fs::path("two")},
        {"XDG_PICTURES_DIR=\"$HOME\"\n", fs::path()},                // pictures disabled: the home
        {"#XDG_PICTURES_DIR=\"$HOME/commented\"\n", fs::path()},
        {"XDG_PICTURES_DIRS=\"$HOME/other\"\n", fs::path()},          // another name
        {"XDG_PICTURES_DIR=\"relative/path\"\n", fs::path()},         // neither $HOME/ nor absolute
        {"XDG_PICTURES_DIR=\"$HOME/unclosed\n", fs::path()},
        {"XDG_PICTURES_DIR=$HOME/unquoted\n", fs::path()},
    };
    for (const auto& [text, below_home] : cases) {
        write_user_dirs(home / ".config", text);
        EXPECT_EQ(pictures_directory(), below_home.empty() ? home : home / below_home) << text;
    }
}

}  // namespace
}  // namespace qex
