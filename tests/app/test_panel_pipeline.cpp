// SPDX-License-Identifier: GPL-3.0-or-later
// The panel driving the real pipeline: qex started as the panel's child over the test game on a
// private X server (the panel itself on the offscreen Qt platform), its live figures in the
// panel, STOP ending it with its report and taking the overlay away, the game picked from the
// list of windows, failures shown in the status card, and the tray's Toggle.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "app/control_panel.hpp"
#include "app/settings_dialog.hpp"
#include "app/tray_icon.hpp"
#include "app_test_support.hpp"
#include "core/base_dir.hpp"
#include "platform/global_hotkeys.hpp"
#include "platform/window_list.hpp"
#include "tests/support/test_game.hpp"
#include "tests/support/xvfb.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

// A start that hangs fails its test after two minutes. The waits that pass no timeout use
// wait_until's own default.
constexpr int START_TIMEOUT_MS = 120000;  // models load and warm up first, on a loaded machine

// The directory comes from a build-time macro. Creating it again when it exists does nothing, so
// callers can write a picture straight away.
fs::path artifacts() {
    fs::path dir = QEX_APP_ARTIFACTS;
    fs::create_directories(dir);
    return dir;
}

// Asks the window list afresh on each call and compares the whole title, so the answer holds only
// for the moment of the call.
bool overlay_shown() {
    for (const TopLevelWindow& w : list_top_level_windows())
        if (w.title == "QEX v4") return true;
    return false;
}

// An empty string means that no detail is on show: the label is absent, hidden, or has no text.
// isVisible() is true only while the panel itself is shown, which make_panel sees to.
std::string detail(ControlPanel& panel) {
    auto* label = panel.findChild<QLabel*>(QStringLiteral("status_detail"));
    return label && label->isVisible() ? label->text().toStdString() : "";
}

// Unlike detail(), this reads the label whether or not it is visible, and needs it to exist.
std::string status_text(ControlPanel& panel) {
    return panel.findChild<QLabel*>(QStringLiteral("status_text"))->text().toStdString();
}

// The members' order matters. The game lives on the server, so it is declared after it and
// destroyed before it. The panels write into console and errors, and as locals of the test bodies
// they are gone before those streams are.
class PanelPipelineTest : public ::testing::Test {
protected:
    // The tests rely on these numbers: 960 x 540 is the size of a whole-screen screenshot, 640 x
    // 360 and the title appear in the game's label, and 30 fps leaves room above the input_fps >
    // 10 checks.
    PanelPipelineTest()
        : server(960, 540),
          game(server, {"--fps", "30", "--width", "640", "--height", "360", "--title", "Panel Test Game"}) {
        server.use();  // the window list and the qex child use this server
        // The panel runs offscreen; the child shows its overlay on the server.
        unsetenv("QT_QPA_PLATFORM");
    }
    // Puts back the variable that the constructor cleared for the child, so that code running
    // later in this process finds the offscreen platform again.
    ~PanelPipelineTest() override { setenv("QT_QPA_PLATFORM", "offscreen", 1); }

    // By default this is the real qex beside the test's base directory; the failure test passes
    // programs that cannot run. XDG_CONFIG_HOME has to be set, since its value goes straight into
    // a path.
    std::unique_ptr<ControlPanel> make_panel(const fs::path& qex_program = base_directory() / "qex") {
        PanelOptions options;
        options.qex_program = qex_program;
        options.console = &console;
        options.errors = &errors;
        // A given start target keeps the tests independent of the choice that an earlier one left
        // in the shared memory file.
        options.initial_target = GameTarget::whole_screen();
        options.memory_file = fs::path(getenv("XDG_CONFIG_HOME")) / "corvanta" / "panel-pipeline-test.ini";
        auto panel = std::make_unique<ControlPanel>(PipelineLevel::Ultra, full_config(), options);
        panel->show();
        return panel;
    }

    test::XvfbServer server;
    test::TestGame game;
    std::ostringstream console;
    std::ostringstream errors;
};

TEST_F(PanelPipelineTest, StartRunsQexOverTheGameWithLiveFiguresAndStopEndsIt) {
    auto panel = make_panel();
    ASSERT_EQ(panel->current_target().kind, GameTarget::Kind::WholeScreen);
    const auto start_pressed = std::chrono::steady_clock::now();
    panel->toggle_active();
    EXPECT_EQ(panel->look(), PanelLook::Loading);
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }, START_TIMEOUT_MS))
        << console.str() << errors.str();
    std::cout << "  [figures] START to ACTIVE "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_pressed).count()
              << " ms" << std::endl;
    EXPECT_EQ(status_text(*panel), "ACTIVE");
    EXPECT_TRUE(overlay_shown()) << "the overlay of the run";
    EXPECT_TRUE(panel->isMinimized()) << "the panel makes way for the run's overlay";
    // The pipeline's live figures of a 30 fps game with generated frames shown (a loaded
    // machine drops many of them as too late and takes longer to show one).
    ASSERT_TRUE(wait_until([&] {
        const PanelState& s = panel->state();
        return s.figures.game_fps > 10 && s.figures.distinct_fps > 0 && s.figures.warp_ms > 0 && s.figures.generated > 0;
    }, START_TIMEOUT_MS)) << "input " << panel->state().figures.game_fps << " output " << panel->state().figures.distinct_fps
                         << " generated " << panel->state().figures.generated;
    // The panel runs at the game's own size: a game covering the screen is shown as captured.
    EXPECT_EQ(panel->state().figures.upscale_ms, 0.0);
    EXPECT_DOUBLE_EQ(panel->state().multiplier, panel->state().figures.distinct_fps / panel->state().figures.game_fps);
    EXPECT_GT(panel->state().figures.latency_ms, 0.0);
    panel->grab().save(QString::fromStdString((artifacts() / "panel_real_running.png").string()));
    const auto stop_started = std::chrono::steady_clock::now();
    test::save_root_screenshot(server, (artifacts() / "panel_real_screen.png").string());

    panel->toggle_active();  // STOP: returns once qex has ended
    EXPECT_EQ(panel->look(), PanelLook::Inactive);
    EXPECT_FALSE(panel->isMinimized()) << "back when the run has ended";
    std::cout << "  [figures] STOP took "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_started).count()
              << " ms; last figures: input " << panel->state().figures.game_fps << " fps, output " << panel->state().figures.distinct_fps
              << " fps" << std::endl;
    EXPECT_FALSE(panel->real_pipeline().running());
    EXPECT_FALSE(overlay_shown()) << "the overlay went with the run";
    const std::string out = console.str();
    EXPECT_NE(out.find("QEX v4 Turbo -- Session Report"), std::string::npos) << out << errors.str();
    const size_t interp = out.find("  Interp frames:");
    ASSERT_NE(interp, std::string::npos) << out;
    EXPECT_GT(std::stoi(out.substr(interp + 20)), 0) << "frames were generated";
}

TEST_F(PanelPipelineTest, TheGameIsPickedFromTheListOfOpenWindows) {
    auto panel = make_panel();
    const auto& targets = panel->targets();
    ASSERT_GE(targets.size(), 4u);
    EXPECT_EQ(target_label(targets[0]), "Demo (synthetic frames)");
    EXPECT_EQ(target_label(targets[1]), "Whole screen");
    EXPECT_EQ(target_label(targets[2]), "Pick with the mouse");
    int game_index = -1;
    for (size_t i = 3; i < targets.size(); ++i)
        if (targets[i].window.id == game.window()) game_index = int(i);
    ASSERT_GE(game_index, 0);
    EXPECT_EQ(target_label(targets[size_t(game_index)]), "Panel Test Game - QexTestGame (640 x 360)");
    panel->choose_target(game_index);
    EXPECT_EQ(panel->qex_arguments(),
              (std::vector<std::string>{"--window-id", std::to_string(game.window()), "--profile", "QexTestGame"}));
    panel->grab().save(QString::fromStdString((artifacts() / "panel_game_chosen.png").string()));
    auto* choice = panel->findChild<QComboBox*>(QStringLiteral("game_choice"));
    ASSERT_NE(choice, nullptr);
    ASSERT_EQ(choice->count(), int(targets.size()));
    EXPECT_EQ(choice->currentText().toStdString(), "Panel Test Game - QexTestGame (640 x 360)");
    choice->showPopup();
    choice->view()->window()->grab().save(QString::fromStdString((artifacts() / "window_list.png").string()));
    choice->hidePopup();
    // The game's profile, saved from the Settings dialog, with the hybrid flow (not qex's
    // default); removed afterwards, the other tests run with the defaults.
    const fs::path profile = profile_file("QexTestGame");
    struct Remove {
        fs::path file;
        ~Remove() { fs::remove(file); }
    } remove_profile{profile};
    SettingsDialog* dialog = panel->open_settings();
    dialog->flow_field()->setCurrentIndex(dialog->flow_field()->findData(QStringLiteral("hybrid")));
    dialog->save_button()->click();
    ASSERT_TRUE(fs::exists(profile)) << console.str();
    // A run over that window alone: the game's 30 fps come in, the flow refined as the profile says.
    panel->toggle_active();
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }, START_TIMEOUT_MS))
        << console.str() << errors.str();
    ASSERT_TRUE(wait_until([&] { return panel->state().figures.game_fps > 10; })) << console.str();
    panel->toggle_active();
    EXPECT_EQ(panel->look(), PanelLook::Inactive);
    EXPECT_NE(console.str().find("Session Report"), std::string::npos);
    EXPECT_NE(console.str().find("[Settings] " + profile.string() + ": flow hybrid,"), std::string::npos) << console.str();
    EXPECT_NE(console.str().find("[AIWorker] Flow refinement on "), std::string::npos) << console.str();
    panel->choose_target(2);
    EXPECT_EQ(panel->qex_arguments(), (std::vector<std::string>{"--pick", "--profile", "default"}));
    panel->choose_target(1);
    EXPECT_EQ(panel->qex_arguments(), (std::vector<std::string>{"--profile", "default"}));

    // The choice is remembered: a new panel shows it again.
    panel->choose_target(game_index);
    panel.reset();
    PanelOptions options;
    options.memory_file = fs::path(getenv("XDG_CONFIG_HOME")) / "corvanta" / "panel-pipeline-test.ini";
    ControlPanel again(PipelineLevel::Ultra, full_config(), options);
    EXPECT_EQ(again.current_target().window.id, game.window());
}

// Two kinds of failure: a program that starts and then gives up with a fatal message, and one that
// cannot be started. Both must end in the same Failed look, with the cause in the detail line.
TEST_F(PanelPipelineTest, FailuresShowInTheStatusCardAndThePanelStaysUsable) {
    // A copy of qex without its models, and a program that is not there.
    const fs::path dir = fs::temp_directory_path() / ("panel_qex_" + std::to_string(getpid()));
    // The models directory is made but stays empty, which is what the first case's message
    // complains about. The libraries are copied next to the program if they are found beside the
    // original.
    fs::create_directories(dir / "models");
    for (const char* file : {"qex", "libonnxruntime.so.1", "libqex_turbo_core.so"})
        if (fs::exists(base_directory() / file))
            fs::copy_file(base_directory() / file, dir / file, fs::copy_options::overwrite_existing);
    struct Case {
        fs::path program;
        std::string detail;
    };
    const Case cases[] = {{dir / "qex", "[FATAL] ESPCN model not found: " + (dir / "models" / "espcn_x2_apex.onnx").string()},
                          {dir / "no-such-qex", "cannot start the pipeline: " + (dir / "no-such-qex").string()}};
    for (const Case& c : cases) {
        auto panel = make_panel(c.program);
        for (int attempt = 0; attempt < 2; ++attempt) {  // START works again after a failure
            panel->toggle_active();
            ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Failed; }, START_TIMEOUT_MS))
                << c.program << "\n" << console.str();
            EXPECT_EQ(status_text(*panel), "FAILED");
            // rfind with position 0 can match only at the very start, so 0 means that the detail
            // begins with the expected text; more may follow it.
            EXPECT_EQ(detail(*panel).rfind(c.detail, 0), 0u) << detail(*panel);
            EXPECT_FALSE(panel->state().active);
        }
        // Both cases write to the same name, so the picture that remains is that of the last one.
        panel->grab().save(QString::fromStdString((artifacts() / "panel_failed.png").string()));
        // Switching to the demo still works.
        panel->choose_target(0);
        // The demo is stopped while still loading: this shows that the panel accepts START and
        // STOP after a failure without waiting for an engine.
        panel->toggle_active();
        EXPECT_EQ(panel->look(), PanelLook::Loading);
        panel->toggle_active();
        EXPECT_EQ(panel->look(), PanelLook::Inactive);
    }
    fs::remove_all(dir);
}

TEST_F(PanelPipelineTest, TrayToggleStartsAndStopsTheRealPipeline) {
    auto panel = make_panel();
    // Built on the panel, so it is declared after it and destroyed first.
    TrayIcon tray(*panel);
    tray.toggle_action()->trigger();
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }, START_TIMEOUT_MS))
        << console.str() << errors.str();
    EXPECT_TRUE(overlay_shown());
    tray.toggle_action()->trigger();
    // The tray posts its toggle instead of running it inside trigger(), so the end has to be
    // waited for here, whereas a direct toggle_active() returns with the run already ended.
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Inactive; }));
    EXPECT_FALSE(overlay_shown());
    EXPECT_NE(console.str().find("Session Report"), std::string::npos);
}

// HUD pixels (its yellow or green status line) in the top-left corner of an image.
int hud_pixels(const QImage& image) {
    int n = 0;
    // Looks at no more than the top 40 rows and left 400 columns, and at less when the image is
    // smaller.
    for (int y = 0; y < std::min(image.height(), 40); ++y)
        for (int x = 0; x < std::min(image.width(), 400); ++x) {
            // Green has to lie in 196 to 244, blue below 25, and red either below 25 or in 196 to
            // 244. So (0, 200, 0) counts, while (120, 220, 0) and a light grey (220, 220, 220) do
            // not.
            const QColor c = image.pixelColor(x, y);
            // (0, 220, 0) on real frames, (220, 220, 0) on generated ones
            const bool green_or_yellow = (c.red() < 25 || std::abs(c.red() - 220) < 25) &&
                                         std::abs(c.green() - 220) < 25 && c.blue() < 25;
            n += green_or_yellow;
        }
    return n;
}

TEST_F(PanelPipelineTest, F10TogglesTheHudAndF11SavesWhatIsShown) {
    const fs::path pictures = fs::temp_directory_path() / ("panel_pictures_" + std::to_string(getpid()));
    fs::create_directories(pictures);
    // Set before the panel and its child exist, so that both see this directory; a child gets its
    // environment when it is started.
    setenv("XDG_PICTURES_DIR", pictures.c_str(), 1);
    auto panel = make_panel();
    // Nothing runs: the keys do nothing.
    QTest::keyClick(panel.get(), Qt::Key_F11);
    QTest::keyClick(panel.get(), Qt::Key_F10);
    EXPECT_EQ(detail(*panel), "");
    panel->toggle_active();
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }, START_TIMEOUT_MS)) << console.str();

    // Presses F11 and waits for the detail line to change, then loads the file it names. Comparing
    // with the earlier text matters for the second picture, when the first one's message may still
    // be showing. Gives nullopt if no message comes or the file does not load.
    auto screenshot = [&]() -> std::optional<QImage> {
        const std::string before = detail(*panel);
        QTest::keyClick(panel.get(), Qt::Key_F11);
        if (!wait_until([&] { return detail(*panel) != before && !detail(*panel).empty(); })) return std::nullopt;
        const std::string prefix = "Screenshot saved: ";
        EXPECT_EQ(detail(*panel).rfind(prefix + pictures.string() + "/corvanta-", 0), 0u) << detail(*panel);
        QImage image(QString::fromStdString(detail(*panel).substr(prefix.size())));
        if (image.isNull()) return std::nullopt;
        return image;
    };
    const auto with_hud = screenshot();
    ASSERT_TRUE(with_hud.has_value()) << console.str();
    // The target is the whole screen, so the picture has the server's size and not the game's 640
    // x 360.
    EXPECT_EQ(with_hud->size(), QSize(960, 540)) << "the shown output at its own size";
    EXPECT_GT(hud_pixels(*with_hud), 30);

    QTest::keyClick(panel.get(), Qt::Key_F10);
    // The key press only sends the request; this line in the console shows that the run has acted
    // on it.
    ASSERT_TRUE(wait_until([&] { return console.str().find("  [HUD] OFF") != std::string::npos; }));
    QTest::qWait(200);  // a frame drawn after the change
    const auto without_hud = screenshot();
    ASSERT_TRUE(without_hud.has_value()) << console.str();
    EXPECT_EQ(hud_pixels(*without_hud), 0);
    // Kept among the artifacts, because the pictures directory is deleted at the end.
    without_hud->save(QString::fromStdString((artifacts() / "f11_without_hud.png").string()));
    panel->toggle_active();
    // Exactly the two pictures taken during the run: the F11 pressed before START must have left
    // no file.
    EXPECT_EQ(std::distance(fs::directory_iterator(pictures), fs::directory_iterator{}), 2);
    fs::remove_all(pictures);
    unsetenv("XDG_PICTURES_DIR");
}

TEST_F(PanelPipelineTest, TheHotkeyProbeAsksTheDesktop) {
    // Must stay alive through the probes below, since the combination is held only as long as this
    // object is.
    GlobalHotkeys other_program;  // a connection of its own holds the combination
    other_program.add("ctrl+alt+k", [] {});
    EXPECT_EQ(probe_hotkey_with_the_desktop("ctrl+alt+k"), "is taken by another program");
    EXPECT_EQ(probe_hotkey_with_the_desktop("ctrl+shift+nosuchkey"), "is not a key combination");
    EXPECT_EQ(probe_hotkey_with_the_desktop("ctrl+alt+j"), "");
    unsetenv("DISPLAY");  // without a desktop nothing is known against a combination
    // The same combination is still held, yet the answer is now empty, which shows that "taken"
    // comes from asking the desktop.
    EXPECT_EQ(probe_hotkey_with_the_desktop("ctrl+alt+k"), "");
    // Returns the process to the private server before the fixture is taken down.
    server.use();
}

}  // namespace
}  // namespace qex
