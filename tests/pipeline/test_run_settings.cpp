// SPDX-License-Identifier: GPL-3.0-or-later
// Run settings and per-game profiles: written and read back, hand-edited bad values giving a
// warning and the default, safe profile names, and the crash-safe write.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pipeline/run_settings.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;

// Returns the whole file as it stands, line ends included, so that two versions can be compared
// exactly; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a new directory of its own, which is removed with everything in it afterwards, so
// no test sees another's files.
class SettingsDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal. The path object keeps its own copy once the array is gone.
        char pattern[] = "/tmp/run-settings-XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST(RunSettings, WrittenTextReadsBackToTheSameSettingsWithoutWarnings) {
    RunSettings changed;
    changed.multiplier = 4;
    changed.flow = FlowBackend::Model;
    changed.frame_path = FramePath::Fixed;
    changed.generate_above_45 = true;
    changed.cap_fps = 48;
    changed.hud = false;
    changed.start_minimised = true;
    changed.hotkey_toggle = "ctrl+alt+t";
    changed.hotkey_stats = "super+s";
    changed.hotkey_quit = "ctrl+shift+x";
    for (const RunSettings& s : {RunSettings{}, changed}) {
        const LoadedSettings back = parse_settings(format_settings(s), "test.toml");
        EXPECT_EQ(back.settings, s) << format_settings(s);
        EXPECT_TRUE(back.warnings.empty()) << back.warnings.front();
    }
    EXPECT_EQ(parse_settings("", "empty.toml").settings, RunSettings{});
}

// Whatever text a string field holds is written so that it reads back as itself, and the other
// fields with it: a hotkey with a quote or a backslash in it once made the whole file unreadable,
// and every setting fell back to its default on the next start. A text the reader refuses as a
// hotkey (empty, or with a blank) costs that one field, never the file.
TEST(RunSettings, EveryKindOfCharacterInEveryTextFieldIsWrittenAndReadBack) {
    struct Case {
        const char* what;
        std::string text;
        bool a_hotkey;  // the reader takes it as a hotkey
    };
    const Case cases[] = {
        {"letters, digits, + and -", "ctrl+shift+F12-a0", true},
        {"double quote", "ctrl+\"", true},
        {"three double quotes", "a\"\"\"b", true},
        {"single quote", "ctrl+'", true},
        {"three single quotes", "a'''b", true},
        {"backslash", "ctrl+\\", true},
        {"backslash before a quote", "\\\"", true},
        {"TOML syntax", "#[hotkeys]x=1{a='b'}]]", true},
        {"tab", "ctrl+\tq", true},
        {"newline and carriage return", "a\nb\r\nc\r", true},
        {"other control characters", "\x01\x08\x0c\x1b\x1f\x7f", true},
        {"NUL", std::string("a\0b", 3), true},
        {"two-, three- and four-byte UTF-8", "\u00e9\u00df+\u4e2d\u6587+\U0001F3AE", true},
        {"blanks", " ctrl + q ", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        for (std::string RunSettings::*field :
             {&RunSettings::hotkey_toggle, &RunSettings::hotkey_stats, &RunSettings::hotkey_quit}) {
            RunSettings s;
            s.multiplier = 3;
            s.cap_fps = 45;
            s.hud = false;
            s.hotkey_stats = "super+s";
            s.*field = c.text;
            const std::string written = format_settings(s);
            const LoadedSettings back = parse_settings(written, "game.toml");
            RunSettings expected = s;
            if (!c.a_hotkey) expected.*field = RunSettings{}.*field;
            EXPECT_EQ(back.settings, expected) << c.what << ":\n" << written;
            EXPECT_EQ(back.warnings.size(), c.a_hotkey ? 0u : 1u) << c.what << ":\n" << written;
        }
    }
}

// Every backend qex runs has its value, written and read back; files written before the hybrid
// backend ("network", "classical") read as before, and qex's own spellings are taken too.
TEST(RunSettings, EveryFlowBackendIsWrittenAndReadBack) {
    const std::pair<const char*, FlowBackend> values[] = {
        {"classical", FlowBackend::Dis}, {"network", FlowBackend::Model}, {"hybrid", FlowBackend::Hybrid},
        {"dis", FlowBackend::Dis},       {"model", FlowBackend::Model},
    };
    for (const auto& [value, backend] : values) {
        const LoadedSettings loaded = parse_settings("flow = \"" + std::string(value) + "\"\n", "game.toml");
        EXPECT_EQ(loaded.settings.flow, backend) << value;
        EXPECT_TRUE(loaded.warnings.empty()) << value;
    }
    for (const FlowBackend backend : {FlowBackend::Dis, FlowBackend::Model, FlowBackend::Hybrid}) {
        RunSettings s;
        s.flow = backend;
        const std::string text = format_settings(s);
        EXPECT_NE(text.find("flow = \"" + std::string(flow_setting_name(backend)) + "\""), std::string::npos) << text;
        EXPECT_EQ(parse_settings(text, "game.toml").settings.flow, backend) << text;
    }
    // Without a flow value, the backend qex runs without settings.
    EXPECT_EQ(parse_settings("hud = true\n", "game.toml").settings.flow, DEFAULT_FLOW_BACKEND);
}

// A profile runs at the game's own size unless it says "fixed"; files written before the key
// existed read as the game's size.
TEST(RunSettings, TheFramePathIsTheGamesSizeUnlessAProfileSaysFixed) {
    EXPECT_EQ(RunSettings{}.frame_path, FramePath::Game);
    EXPECT_EQ(parse_settings("flow = \"classical\"\n", "old.toml").settings.frame_path, FramePath::Game);
    const LoadedSettings fixed = parse_settings("frame_path = \"fixed\"\n", "game.toml");
    EXPECT_EQ(fixed.settings.frame_path, FramePath::Fixed);
    EXPECT_TRUE(fixed.warnings.empty());
    EXPECT_NE(format_settings(RunSettings{}).find("frame_path = \"game\""), std::string::npos);
}

TEST(RunSettings, HandEditedBadValuesGiveOneWarningAndTheDefaultForThatValueOnly) {
    struct Case {
        std::string line;
        std::string warning;  // part of the one warning
    };
    const Case cases[] = {
        {"multiplier = 5", "bad value 5 for multiplier; using 2"},
        {"multiplier = \"3\"", "for multiplier; using 2"},
        {"flow = \"fast\"", "bad value for flow (\"classical\", \"network\" or \"hybrid\"); using \"classical\""},
        {"flow = 1", "bad value for flow"},
        {"frame_path = \"native\"", "bad value for frame_path (\"game\" or \"fixed\"); using \"game\""},
        {"frame_path = true", "bad value for frame_path"},
        {"cap_fps = -3", "bad value -3 for cap_fps; using 0"},
        {"cap_fps = 30.5", "for cap_fps; using 0"},
        {"hud = \"yes\"", "bad value for hud (true or false); using true"},
        {"colour = \"gold\"", "unknown key colour ignored"},
        {"[hotkeys]\ntoggle = 5", "bad value for hotkeys.toggle; using \"ctrl+shift+g\""},
        {"[hotkeys]\npause = \"ctrl+p\"", "unknown key hotkeys.pause ignored"},
        {"hotkeys = 3", "hotkeys is not a table"},
        {"[hotkeys]\ntoggle = \"ctrl+k\"\nstats = \"ctrl+k\"\nquit = \"ctrl+k\"",
         "the same hotkey ctrl+k for hotkeys.toggle and hotkeys.stats; using the default hotkeys"},
        {"[hotkeys]\nquit = \"Ctrl+Shift+G\"",
         "the same hotkey Ctrl+Shift+G for hotkeys.toggle and hotkeys.quit; using the default hotkeys"},
    };
    for (const Case& c : cases) {
        // A good value beside the bad one is still taken.
        const std::string text = "start_minimised = true\n" + c.line + "\n";
        const LoadedSettings loaded = parse_settings(text, "game.toml");
        ASSERT_EQ(loaded.warnings.size(), 1u) << c.line;
        EXPECT_NE(loaded.warnings[0].find("[Settings] game.toml: " ), std::string::npos) << loaded.warnings[0];
        EXPECT_NE(loaded.warnings[0].find(c.warning), std::string::npos) << loaded.warnings[0];
        RunSettings expected;
        expected.start_minimised = true;
        EXPECT_EQ(loaded.settings, expected) << c.line;
    }
}

TEST(RunSettings, ATextThatIsNoTomlGivesTheDefaults) {
    // The doubled equals sign is a syntax error, so the text is given up as a whole: one warning
    // in all, not one for each key.
    const LoadedSettings loaded = parse_settings("multiplier = = 2\n\x01\x02", "broken.toml");
    ASSERT_EQ(loaded.warnings.size(), 1u);
    EXPECT_NE(loaded.warnings[0].find("broken.toml: not readable"), std::string::npos) << loaded.warnings[0];
    EXPECT_EQ(loaded.settings, RunSettings{});
}

// Files made to break the reader: each gives one warning line and the defaults, without
// recursing once per part of a key (a crash at some thousand parts) or printing a line per key.
TEST(RunSettings, HostileTextsGiveOneWarningAndTheDefaults) {
    auto repeated = [](const std::string& part, int times, const std::string& separator) {
        std::string out;
        for (int k = 0; k < times; ++k) out += (k ? separator : "") + part;
        return out;
    };
    std::string many_unknown;
    for (int k = 0; k < 2000; ++k) many_unknown += "key" + std::to_string(k) + " = 1\n";
    struct Case {
        const char* name;
        std::string text;
        std::string warning;  // the one warning's text after the source
    };
    const Case cases[] = {
        {"dotted key of 30000 parts", repeated("a", 30000, ".") + " = 1\n", "a key of more than 8 parts; using the defaults"},
        {"table header of 30000 parts", "[" + repeated("a", 30000, ".") + "]\n", "a key of more than 8 parts; using the defaults"},
        {"array of tables header", "[[" + repeated("a", 9, ".") + "]]\n", "a key of more than 8 parts; using the defaults"},
        {"dotted key in an inline table", "x = { " + repeated("b", 20, ".") + " = 1 }\n", "a key of more than 8 parts; using the defaults"},
        {"dotted key after a comma", "x = { y = 1, " + repeated("b", 20, ".") + " = 1 }\n", "a key of more than 8 parts; using the defaults"},
        {"larger than the bound", "# " + std::string(70000, 'x') + "\nhud = false\n", "larger than 64 KiB; using the defaults"},
        {"2000 unknown keys", many_unknown, "unknown keys key0, key1, key10, key100, key1000 and 1995 more ignored"},
        {"unknown keys at both levels", "colour = 1\n[hotkeys]\npause = \"p\"\n", "unknown keys colour, hotkeys.pause ignored"},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded = parse_settings(c.text, "hostile.toml");
        ASSERT_EQ(loaded.warnings.size(), 1u) << c.name;
        EXPECT_EQ(loaded.warnings[0], "[Settings] hostile.toml: " + c.warning) << c.name;
        EXPECT_EQ(loaded.settings, RunSettings{}) << c.name;
    }
    // Dots in strings, comments, values and quoted keys are no parts of a key.
    const std::string fine = "# a.b.c.d.e.f.g.h.i.j\nhud = false # a.b.c.d.e.f.g.h.i.j\n"
                             "\"a.b.c.d.e.f.g.h.i.j\" = \"a.b.c.d.e.f.g.h.i.j\"\n"
                             "note = '''\na.b.c.d.e.f.g.h.i.j = 1\n'''\n"
                             "list = [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5]\n";
    const LoadedSettings loaded = parse_settings(fine, "fine.toml");
    EXPECT_FALSE(loaded.settings.hud) << "the file was read";
    ASSERT_EQ(loaded.warnings.size(), 1u);
    EXPECT_EQ(loaded.warnings[0], "[Settings] fine.toml: unknown keys a.b.c.d.e.f.g.h.i.j, list, note ignored");
}

TEST(ProfileNames, StayInsideTheProfilesDirectory) {
    // Spaces, slashes and backslashes become underscores, and so does a leading dot; later dots
    // stay. In "../../etc/passwd" the first dot and the three slashes are replaced, which gives
    // "_._.._etc_passwd": a single file name with no way up.
    const std::pair<std::string, std::string> cases[] = {
        {"QexTestGame", "QexTestGame"}, {"", "default"},          {"Steam Game", "Steam_Game"},
        {"../../etc/passwd", "_._.._etc_passwd"}, {".hidden", "_hidden"}, {"a/b\\c", "a_b_c"},
    };
    for (const auto& [app_class, name] : cases) EXPECT_EQ(profile_name_for(app_class), name) << app_class;
    const char* before = getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = before ? before : "";
    setenv("XDG_CONFIG_HOME", "/tmp/config-home", 1);
    EXPECT_EQ(profile_file("../x"), fs::path("/tmp/config-home/corvanta/profiles/_._x.toml"));
    // A variable that was not set is removed again rather than set to empty, so later tests find
    // the environment as it was.
    if (before) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SettingsDir, SaveThenLoadAndAMissingFile) {
    RunSettings s;
    s.cap_fps = 24;
    // The profiles directory does not exist yet in the new temporary directory; saving has to
    // create it.
    save_settings_file(dir / "profiles" / "g.toml", s);
    const LoadedSettings back = load_settings_file(dir / "profiles" / "g.toml");
    EXPECT_EQ(back.settings, s);
    EXPECT_TRUE(back.warnings.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "profiles"), fs::directory_iterator{}), 1)
        << "no temporary file left behind";

    // The second argument decides whether a missing file is worth a warning: false stays silent,
    // true reports it. Compare the next call on the same path.
    EXPECT_TRUE(load_settings_file(dir / "none.toml", false).warnings.empty());
    const LoadedSettings missing = load_settings_file(dir / "none.toml", true);
    ASSERT_EQ(missing.warnings.size(), 1u);
    EXPECT_NE(missing.warnings[0].find("cannot be read; using the defaults"), std::string::npos);
}

// What is not a regular file of a bounded size is not read: a FIFO would block the start for
// ever, a file of 50 MB took seconds and half a gigabyte.
TEST_F(SettingsDir, OnlyARegularFileOfBoundedSizeIsRead) {
    const fs::path fifo = dir / "fifo.toml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path large = dir / "large.toml";
    {
        std::ofstream out(large);
        for (int k = 0; k < 200000; ++k) out << "key" << k << " = 1\n";
    }
    const std::pair<fs::path, std::string> cases[] = {
        {fifo, ": not a regular file; using the defaults"},
        {dir, ": not a regular file; using the defaults"},
        {large, ": larger than 64 KiB; using the defaults"},
    };
    for (const auto& [file, warning] : cases) {
        const LoadedSettings loaded = load_settings_file(file, false);
        ASSERT_EQ(loaded.warnings.size(), 1u) << file;
        EXPECT_EQ(loaded.warnings[0], "[Settings] " + file.string() + warning);
        EXPECT_EQ(loaded.settings, RunSettings{});
    }
}

TEST_F(SettingsDir, AProcessKilledDuringTheWriteLeavesTheOldFileWhole) {
    const fs::path file = dir / "game.toml";
    RunSettings old_settings;
    old_settings.cap_fps = 30;
    save_settings_file(file, old_settings);
    const std::string old_text = read_file(file);

    // The save runs in a child process, so the kill ends only the child and the test can examine
    // what it left on disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RunSettings new_settings;
        new_settings.cap_fps = 60;
        // The callback runs inside the save, before the new text has taken the old file's place.
        // SIGKILL cannot be caught, so no destructor or handler gets a chance to tidy up.
        save_settings_file(file, new_settings, [] { raise(SIGKILL); });
        // If the callback were never called, the child would leave here and the signal check below
        // would fail. _exit also keeps the child from running TearDown, which would delete the
        // directory the parent still reads.
        _exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed in the middle of the write";
    // The text is compared exactly and then loaded, so a cut-off or half-replaced file would show
    // up here.
    EXPECT_EQ(read_file(file), old_text);
    EXPECT_EQ(load_settings_file(file).settings, old_settings);
}

}  // namespace
}  // namespace qex
