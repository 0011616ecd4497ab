// SPDX-License-Identifier: GPL-3.0-or-later
// The Settings dialog and per-game profiles on the offscreen platform: a profile written by the
// dialog read back and applied on the next pick of that game, a hand-edited bad value giving a
// warning and the default, and the hotkey conflicts that keep Save disabled.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/control_panel.hpp"
#include "app_test_support.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;

// The two windows that the injected list offers in each test. The third field is what the profile
// takes its name from: picking FAKE_GAME gives the profile "FakeGame", not "Fake Game".
const TopLevelWindow FAKE_GAME{0x4200001, "Fake Game", "FakeGame", 800, 600};
const TopLevelWindow OTHER_GAME{0x4300001, "Other", "OtherGame", 640, 480};

// Gives each test a new panel over an empty profile directory. Tests steer it from outside through
// `taken`, which the hotkey probe reads, and follow its warnings through `console`.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Done before the panel is built, so it cannot pick up a profile saved by an earlier test.
        // A directory that does not exist yet is no error for remove_all.
        fs::remove_all(settings_directory_for_test());
        PanelOptions options;
        options.initial_target = GameTarget::whole_screen();
        options.list_windows = [] { return std::vector<TopLevelWindow>{FAKE_GAME, OTHER_GAME}; };
        options.console = &console;
        options.errors = &console;
        // An empty answer means the combination is free; other text is the reason shown after it.
        // The set is looked up on each call, so a test may fill `taken` after SetUp has run.
        options.probe_hotkey = [this](const std::string& combo) { return taken.count(combo) ? "is taken by another program" : ""; };
        panel = std::make_unique<ControlPanel>(PipelineLevel::Ultra, full_config(), options);
        panel->show();
    }
    // XDG_CONFIG_HOME must be set, and must name a directory meant for tests: the path is built
    // straight from it, and SetUp deletes everything below the result.
    static fs::path settings_directory_for_test() { return fs::path(getenv("XDG_CONFIG_HOME")) / "corvanta" / "profiles"; }
    // Turns a window id into the position that choose_target takes, since the target list also
    // holds entries that are not windows. Gives -1 when the id is not listed.
    int index_of(uint64_t id) {
        for (size_t i = 0; i < panel->targets().size(); ++i)
            if (panel->targets()[i].window.id == id) return int(i);
        return -1;
    }

    // Picks the flow item whose settings value is `value`.
    static void choose_flow(SettingsDialog& dialog, const char* value) {
        // findData gives -1 for a value no item carries. The ASSERT then leaves only this helper;
        // the calling test is marked failed but runs on.
        const int index = dialog.flow_field()->findData(QString::fromLatin1(value));
        ASSERT_GE(index, 0) << value;
        dialog.flow_field()->setCurrentIndex(index);
    }
    // Reads the whole file. One that cannot be opened gives empty text, so a caller's search for a
    // key fails instead of throwing.
    static std::string file_text(const fs::path& file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // This stream and the set below are declared before the panel because members are destroyed in
    // reverse order: the panel, whose options refer to both, has to go first.
    std::ostringstream console;
    std::set<std::string> taken;
    std::unique_ptr<ControlPanel> panel;
};

TEST_F(SettingsTest, AProfileWrittenByTheDialogIsAppliedOnTheNextPickOfThatGame) {
    panel->choose_target(index_of(FAKE_GAME.id));
    EXPECT_EQ(panel->profile_name(), "FakeGame");
    // The call returns with the dialog still open, which lets the test fill in the fields and
    // click Save itself.
    SettingsDialog* dialog = panel->open_settings();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>("profile_heading")->text().toStdString(), "PROFILE: FakeGame");
    dialog->multiplier_field()->setCurrentIndex(1);  // 3x
    choose_flow(*dialog, "network");
    dialog->above_45_field()->setChecked(true);
    dialog->cap_field()->setValue(24);
    dialog->hud_field()->setChecked(false);
    dialog->save_button()->click();
    ASSERT_TRUE(fs::exists(settings_directory_for_test() / "FakeGame.toml")) << console.str();
    // The pointer is used after the Save click, so saving must not delete the dialog at once.
    dialog->grab().save(QString::fromStdString(
        (fs::path(QEX_APP_ARTIFACTS) / "settings_dialog.png").string()));

    // Another game and the whole screen keep the defaults.
    panel->choose_target(index_of(OTHER_GAME.id));
    // Compared with a default-built RunSettings, so a cap of 24 left over from the game just saved
    // would fail here.
    EXPECT_EQ(panel->current_settings(), RunSettings{});
    // Entry 1 is the whole screen. It has no window class to name a profile after, so the name
    // falls back to "default".
    panel->choose_target(1);
    EXPECT_EQ(panel->profile_name(), "default");
    // Picking the game again brings its settings back, and qex gets its profile.
    panel->choose_target(index_of(FAKE_GAME.id));
    const RunSettings s = panel->current_settings();
    EXPECT_EQ(s.multiplier, 3);
    // The saved word and the enumerator differ: "network" in the dialog and the file stands for
    // FlowBackend::Model.
    EXPECT_EQ(s.flow, FlowBackend::Model);
    EXPECT_TRUE(s.generate_above_45);
    EXPECT_EQ(s.cap_fps, 24);
    EXPECT_FALSE(s.hud);
    // Only the window and the profile's name are passed; the settings themselves reach qex through
    // the file. The id is written in decimal, so 0x4200001 becomes "69206017".
    EXPECT_EQ(panel->qex_arguments(),
              (std::vector<std::string>{"--window-id", std::to_string(FAKE_GAME.id), "--profile", "FakeGame"}));
}

// The flow choice offers every backend qex runs; each is saved, read back into the dialog and
// the game's profile, and a fresh profile shows qex's own default.
TEST_F(SettingsTest, TheFlowChoiceOffersEveryBackendAndKeepsTheOneSaved) {
    panel->choose_target(index_of(FAKE_GAME.id));
    {
        // Looked at before anything is saved, and closed with reject, so the loop below starts
        // with no profile written for this game.
        SettingsDialog* fresh = panel->open_settings();
        ASSERT_EQ(fresh->flow_field()->count(), 3);
        EXPECT_EQ(parse_flow_setting(fresh->flow_field()->currentData().toString().toStdString()),
                  DEFAULT_FLOW_BACKEND);
        EXPECT_EQ(fresh->flow_field()->currentText().toStdString(), "Classical (OpenCV DIS)");
        EXPECT_EQ(fresh->settings(), RunSettings{});
        fresh->reject();
    }
    struct Case {
        const char* value;
        FlowBackend backend;
        const char* label;
    };
    // The default backend is saved last. By then the file holds "network", so "classical" passes
    // only if saving replaces the old value; saved first, it would also match a panel that ignored
    // the file.
    const Case cases[] = {{"hybrid", FlowBackend::Hybrid, "Hybrid (DIS refined by a network)"},
                          {"network", FlowBackend::Model, "Network (flow model)"},
                          {"classical", FlowBackend::Dis, "Classical (OpenCV DIS)"}};
    for (const Case& c : cases) {
        SettingsDialog* dialog = panel->open_settings();
        choose_flow(*dialog, c.value);
        EXPECT_EQ(dialog->flow_field()->currentText().toStdString(), c.label);
        dialog->save_button()->click();
        const fs::path file = settings_directory_for_test() / "FakeGame.toml";
        EXPECT_NE(file_text(file).find("flow = \"" + std::string(c.value) + "\""), std::string::npos) << file_text(file);
        // Going to another game and back tests what the next pick applies, not what the panel may
        // still hold from the Save click.
        panel->choose_target(index_of(OTHER_GAME.id));
        panel->choose_target(index_of(FAKE_GAME.id));
        EXPECT_EQ(panel->current_settings().flow, c.backend) << c.value;
        SettingsDialog* again = panel->open_settings();
        EXPECT_EQ(again->flow_field()->currentText().toStdString(), c.label) << "the saved choice is shown";
        EXPECT_EQ(again->settings().flow, c.backend);
        again->reject();
    }
    EXPECT_EQ(console.str().find("[Settings]"), std::string::npos) << "no warnings: " << console.str();
}

TEST_F(SettingsTest, TheFrameSizesChoiceIsTheGamesOwnUnlessSavedFixed) {
    panel->choose_target(index_of(FAKE_GAME.id));
    SettingsDialog* dialog = panel->open_settings();
    ASSERT_EQ(dialog->frame_path_field()->count(), 2);
    EXPECT_EQ(dialog->frame_path_field()->currentText().toStdString(), "Game's own size");
    dialog->frame_path_field()->setCurrentIndex(dialog->frame_path_field()->findData(QStringLiteral("fixed")));
    // settings() reflects the fields as they stand, before Save has written anything.
    EXPECT_EQ(dialog->settings().frame_path, FramePath::Fixed);
    dialog->save_button()->click();
    const fs::path file = settings_directory_for_test() / "FakeGame.toml";
    EXPECT_NE(file_text(file).find("frame_path = \"fixed\""), std::string::npos) << file_text(file);
    panel->choose_target(index_of(OTHER_GAME.id));
    EXPECT_EQ(panel->current_settings().frame_path, FramePath::Game) << "another game keeps the default";
    panel->choose_target(index_of(FAKE_GAME.id));
    EXPECT_EQ(panel->current_settings().frame_path, FramePath::Fixed);
    SettingsDialog* again = panel->open_settings();
    EXPECT_EQ(again->frame_path_field()->currentText().toStdString(), "Fixed 960x540");
    again->reject();
}

// Saving with the whole screen picked writes default.toml. No OtherGame.toml exists, so that game
// takes its cap of 50 from there. In the first test neither file existed, and the same game got
// the built-in defaults.
TEST_F(SettingsTest, AGameWithoutItsOwnProfileHasTheDefaultProfile) {
    panel->choose_target(1);
    SettingsDialog* dialog = panel->open_settings();
    dialog->cap_field()->setValue(50);
    dialog->save_button()->click();
    ASSERT_TRUE(fs::exists(settings_directory_for_test() / "default.toml"));
    panel->choose_target(index_of(OTHER_GAME.id));
    EXPECT_EQ(panel->current_settings().cap_fps, 50);
}

TEST_F(SettingsTest, AHandEditedBadValueGivesAWarningAndTheDefault) {
    // SetUp removed the directory, and opening an output stream does not create one.
    fs::create_directories(settings_directory_for_test());
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // game is picked. The cap is a string where a number belongs; the second key is valid.
    std::ofstream(settings_directory_for_test() / "FakeGame.toml") << "cap_fps = \"fast\"\nhud = false\n";
    panel->choose_target(index_of(FAKE_GAME.id));
    const RunSettings s = panel->current_settings();
    EXPECT_EQ(s.cap_fps, 0);
    EXPECT_FALSE(s.hud) << "the good value beside it is kept";
    // The warning must name the file, the rejected value, the key and the value used instead, so
    // that a user can find the line to correct.
    EXPECT_NE(console.str().find("[Settings] " + (settings_directory_for_test() / "FakeGame.toml").string() +
                                 ": bad value 'fast' for cap_fps; using 0"),
              std::string::npos)
        << console.str();
}

TEST_F(SettingsTest, HotkeyConflictsAreNamedAndKeepSaveDisabled) {
    taken = {"ctrl+alt+k"};
    struct Case {
        const char* toggle;
        const char* stats;
        std::string conflict;  // empty: none
    };
    // One case for each source of conflict: the probe, the dialog's own other field, and an empty
    // field. All run on the same dialog, so each must clear the conflict before it. The last
    // leaves Save enabled, which the steps after the loop start from.
    const Case cases[] = {
        {"ctrl+alt+k", "ctrl+shift+s", "Toggle generation: ctrl+alt+k is taken by another program"},
        {"ctrl+shift+s", "ctrl+shift+s", "Live figures: ctrl+shift+s is already Toggle generation"},
        {"", "ctrl+shift+s", "Toggle generation: no combination"},
        {"Ctrl+Alt+T", "ctrl+shift+s", ""},
    };
    SettingsDialog* dialog = panel->open_settings();
    for (const Case& c : cases) {
        dialog->hotkey_field(0)->setText(QString::fromLatin1(c.toggle));
        dialog->hotkey_field(1)->setText(QString::fromLatin1(c.stats));
        // setText does not emit editingFinished, so it is sent by hand once both texts are in.
        // Only the first field sends it, yet the second case expects a conflict on the other one,
        // so the check has to cover both.
        emit dialog->hotkey_field(0)->editingFinished();
        if (c.conflict.empty()) {
            EXPECT_TRUE(dialog->conflicts().empty()) << c.toggle;
            EXPECT_TRUE(dialog->save_button()->isEnabled());
        } else {
            ASSERT_EQ(dialog->conflicts().size(), 1u) << c.toggle;
            EXPECT_EQ(dialog->conflicts()[0], c.conflict);
            EXPECT_FALSE(dialog->save_button()->isEnabled());
        }
    }
    EXPECT_EQ(dialog->settings().hotkey_toggle, "ctrl+alt+t") << "written as the facility spells it";

    // A conflict goes as soon as the field is corrected, before the field is left, and the
    // dialog keeps its size with and without the line.
    const QSize size = dialog->size();
    dialog->hotkey_field(1)->setText(QStringLiteral("ctrl+alt+t"));
    emit dialog->hotkey_field(1)->editingFinished();
    ASSERT_EQ(dialog->conflicts().size(), 1u);
    // Lets any pending layout work run first; without it, a dialog about to grow for the conflict
    // line would still report its old size.
    QApplication::processEvents();
    EXPECT_EQ(dialog->size(), size);
    dialog->hotkey_field(1)->setFocus();
    // setText left the cursor at the end, so "ctrl+alt+t" becomes "ctrl+alt+" and then
    // "ctrl+alt+y". No editingFinished is sent here: the typing alone has to clear the conflict.
    QTest::keyClick(dialog->hotkey_field(1), Qt::Key_Backspace);
    QTest::keyClicks(dialog->hotkey_field(1), "y");
    EXPECT_TRUE(dialog->conflicts().empty()) << dialog->hotkey_field(1)->text().toStdString();
    EXPECT_TRUE(dialog->save_button()->isEnabled());
    QApplication::processEvents();
    EXPECT_EQ(dialog->size(), size);
}

// A profile named after a window class of 5000 characters: the dialog stays as wide as for a
// short name (it was 32767 pixels wide, its Save button off the screen), the name shortened.
TEST_F(SettingsTest, AVeryLongProfileNameKeepsTheDialogOnTheScreen) {
    SettingsDialog short_named(RunSettings{}, "QexTestGame", {});
    SettingsDialog long_named(RunSettings{}, std::string(5000, 'w'), {});
    // The limit is the short-named dialog's width or 700, whichever is larger, so a style with
    // wide fields does not fail the test.
    EXPECT_LE(long_named.sizeHint().width(), std::max(short_named.sizeHint().width(), 700));
    auto* heading = long_named.findChild<QLabel*>(QStringLiteral("profile_heading"));
    ASSERT_NE(heading, nullptr);
    // The ellipsis counts towards the limit: MAX_SHOWN_NAME - 1 letters plus one U+2026 make
    // exactly MAX_SHOWN_NAME characters. The full name stays available in the tooltip.
    EXPECT_EQ(heading->text(), QStringLiteral("PROFILE: ") + QString(SettingsDialog::MAX_SHOWN_NAME - 1, QLatin1Char('w')) +
                                   QChar(0x2026));
    EXPECT_EQ(heading->toolTip(), QString(5000, QLatin1Char('w')));
}

}  // namespace
}  // namespace qex
