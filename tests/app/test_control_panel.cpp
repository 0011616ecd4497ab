// SPDX-License-Identifier: GPL-3.0-or-later
// The control panel on the offscreen platform: its elements and looks, toggle_active with the
// loading look and the readiness poll, the refresh with its figures and placeholders, the keys,
// the About windows, the companion programs and the hit-rate bar.
#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "app/about_window.hpp"
#include "app/control_panel.hpp"
#include "app/hit_rate_bar.hpp"
#include "app/theme.hpp"
#include "app_test_support.hpp"
#include "core/base_dir.hpp"
#include "pipeline/run_settings.hpp"
#include "tests/support/onnx_writer.hpp"

namespace qex {
namespace {

namespace fs = std::filesystem;
using test::Gate;
using test::SpyCoreControl;
using test::wait_until;

// Drives a real ControlPanel with simulated clicks and keys, then reads its widgets by object name
// and its state through accessors. Engine behaviour is steered by a spy core: a load gate holds
// the worker before the core exists and a warp gate holds it inside a chosen cycle, so that
// passing states can be examined at leisure. The panel changes its look at once on a toggle but
// its figures at a refresh, so tests wait for a refresh before reading figures. Some tests run the
// real models instead. The last tests check the hit-rate bar and number formatting alone.
const char* const STAT_NAMES[6] = {"ESPCN", "RIFE", "WARP", "LATENCY", "PSNR", "SSIM"};

// Builds the panel under test and looks up its widgets. A missing widget is reported with its name
// by a non-fatal check, since the helpers that return a value cannot use the ASSERT macros.
class PanelTest : public ::testing::Test {
protected:
    // A panel whose engines use `setup`; companion launches are recorded, not started.
    std::unique_ptr<ControlPanel> make_panel(EngineSetup setup = {}) {
        PanelOptions options;
        options.initial_target = GameTarget::demo();
        options.engine = std::move(setup);
        // The callback keeps a pointer to the fixture, so a panel must not outlive its test; the
        // tests hold it in a local variable.
        options.start_program = [this](const CompanionLaunch& launch) { launches.push_back(launch); };
        auto panel = std::make_unique<ControlPanel>(PipelineLevel::Ultra, full_config(), options);
        panel->show();
        panel->activateWindow();
        // Simulated keys are sent to the panel itself, so it is shown and active before a test
        // gets it.
        EXPECT_TRUE(QTest::qWaitForWindowActive(panel.get()));
        return panel;
    }

    static QLabel* label(ControlPanel& panel, const char* name) {
        auto* found = panel.findChild<QLabel*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static std::string text(ControlPanel& panel, const char* name) {
        // A missing label reads as an empty string, so the comparison in the test fails instead of
        // the program crashing.
        QLabel* l = label(panel, name);
        return l ? l->text().toStdString() : std::string();
    }
    static std::string stat(ControlPanel& panel, const char* row) {
        // The value labels are named after their row, for example "stat_ESPCN".
        return text(panel, ("stat_" + std::string(row)).c_str());
    }
    static QPushButton* button(ControlPanel& panel, const char* name) {
        auto* found = panel.findChild<QPushButton*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Waits for the next refresh of the panel.
    static bool next_refresh(ControlPanel& panel) {
        // The spy starts listening here, so a refresh that happened earlier does not count. The
        // result is false when none arrives within 2 seconds.
        QSignalSpy spy(&panel, &ControlPanel::refreshed);
        return spy.wait(2000);
    }
    static void expect_placeholders(ControlPanel& panel) {
        // One dash (two hyphens read as "- -" in the panel's fonts).
        EXPECT_EQ(text(panel, "input_rate"), "\u2014 fps");
        EXPECT_EQ(text(panel, "output_rate"), "\u2014 fps");
        EXPECT_EQ(text(panel, "multiplier"), "\u2014x");
        EXPECT_EQ(text(panel, "hit_rate_percent"), "\u2014%");
        for (const char* row : STAT_NAMES) EXPECT_EQ(stat(panel, row), "\u2014") << row;
        auto* bar = panel.findChild<HitRateBar*>(QStringLiteral("hit_rate_bar"));
        // Leaves this helper only; the calling test goes on.
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->percent(), 0.0);
    }

    // The programs the panel asked to start, in the order of the requests. GoogleTest makes a new
    // fixture for each test, so the list starts empty.
    std::vector<CompanionLaunch> launches;
};

TEST_F(PanelTest, WindowTextsAndInitialLook) {
    auto panel = make_panel();
    EXPECT_EQ(panel->windowTitle().toStdString(), "CORVANTA");
    EXPECT_EQ(panel->size(), QSize(480, 720));
    // Equal minimum and maximum sizes are what fix the window's size.
    EXPECT_EQ(panel->minimumSize(), panel->maximumSize()) << "not resizable";
    EXPECT_EQ(text(*panel, "brand"), "CORVANTA");
    EXPECT_EQ(text(*panel, "level_badge"), " ULTRA ");
    EXPECT_EQ(text(*panel, "version"), "v1.0.0");
    EXPECT_EQ(text(*panel, "footer_tier"), "TIER: ULTRA [Vulkan]");
    EXPECT_EQ(panel->findChild<QWidget*>(QStringLiteral("title_bar"))->height(), 50);
    EXPECT_EQ(panel->findChild<QWidget*>(QStringLiteral("footer"))->height(), 32);

    EXPECT_EQ(panel->look(), PanelLook::Inactive);
    EXPECT_EQ(text(*panel, "status_text"), "INACTIVE");
    EXPECT_EQ(text(*panel, "status_dot"), "\u25CF");
    EXPECT_EQ(button(*panel, "toggle_button")->text().toStdString(), "START");
    EXPECT_TRUE(button(*panel, "toggle_button")->isEnabled());
    EXPECT_FALSE(panel->state().active);
    EXPECT_EQ(panel->state().tier, "ULTRA");
    expect_placeholders(*panel);
    ASSERT_TRUE(next_refresh(*panel));  // the first refresh keeps the placeholders
    expect_placeholders(*panel);
}

// The layout's lines: the key descriptions start in one column whatever the key's name, the four
// buttons share the row with even gaps, its ends in line with the cards, and the fixed-size
// window offers no maximise.
TEST_F(PanelTest, KeyDescriptionsLineUpButtonsShareTheirRowAndNoMaximise) {
    auto panel = make_panel();
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    auto* key_card = panel->findChild<QFrame*>(QStringLiteral("key_card"));
    ASSERT_NE(key_card, nullptr);
    std::vector<QLabel*> badges, descriptions;
    // A label whose text begins with a space is taken for a key badge, any other for a
    // description. The two lists must come out equally long, as the loop below compares them by
    // index.
    for (QLabel* label : key_card->findChildren<QLabel*>())
        (label->text().startsWith(QLatin1Char(' ')) ? badges : descriptions).push_back(label);
    ASSERT_EQ(badges.size(), 4u);
    ASSERT_EQ(descriptions.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(badges[i]->width(), badges[0]->width()) << badges[i]->text().toStdString();
        EXPECT_EQ(descriptions[i]->x(), descriptions[0]->x()) << descriptions[i]->text().toStdString();
    }

    std::vector<QRect> buttons;
    // geometry() is relative to the parent widget, so each rectangle is moved into the panel's
    // coordinates; only then can the buttons be compared with the key card, which may have another
    // parent.
    for (const char* name : {"settings_button", "benchmark_button", "run_tests_button", "about_button"})
        buttons.push_back(button(*panel, name)->geometry().translated(button(*panel, name)->parentWidget()->mapTo(panel.get(), QPoint())));
    const QRect card = key_card->geometry().translated(key_card->parentWidget()->mapTo(panel.get(), QPoint()));
    EXPECT_EQ(buttons.front().left(), card.left());
    EXPECT_EQ(buttons.back().right(), card.right());
    // QRect::right() is the last column inside the rectangle, hence the extra 1. A button from 0
    // with width 100 has right() 99; with the next one starting at 108, the gap is 108 - 99 - 1 =
    // 8.
    for (size_t i = 1; i < buttons.size(); ++i) EXPECT_EQ(buttons[i].left() - buttons[i - 1].right() - 1, 8) << i;

    EXPECT_FALSE(panel->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    // Keeps a picture of the layout for a person to look at; whether saving worked is not checked.
    panel->grab().save(QStringLiteral(QEX_APP_ARTIFACTS "/panel_layout.png"));
}

TEST_F(PanelTest, ThemeColoursOnScreen) {
    auto panel = make_panel();
    ASSERT_TRUE(next_refresh(*panel));
    // One picture serves all the colour checks below, so they see the same moment.
    const QImage shot = panel->grab().toImage();
    // Takes a point inside the named widget, maps it into the panel and reads that pixel. Colours
    // are compared as "#rrggbb" names, which makes a mismatch readable.
    auto at = [&](const char* name, QPoint offset) {
        auto* w = panel->findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return shot.pixelColor(w->mapTo(panel.get(), offset)).name().toStdString();
    };
    auto hex = [](const char* color) { return QColor(color).name().toStdString(); };
    EXPECT_EQ(at("title_bar", {5, 5}), hex(THEME.bg_deepest));
    EXPECT_EQ(at("content", {5, 5}), hex(THEME.bg_deep));
    EXPECT_EQ(at("footer", {3, 3}), hex(THEME.bg_deepest));
    // Column 0 is the card's left edge, and row 20 is some way down from the corner; the check at
    // (5, 5) below lands inside the border, on the card's own colour.
    EXPECT_EQ(at("status_card", {0, 20}), hex(THEME.stroke)) << "card border";
    EXPECT_EQ(at("status_card", {5, 5}), hex(THEME.bg_card));
    EXPECT_EQ(at("stats_card", {5, 5}), hex(THEME.bg_card));
    EXPECT_EQ(at("toggle_button", {2, 2}), hex(THEME.gold_main)) << "START";
    EXPECT_EQ(at("multiplier", {1, 1}), hex(THEME.gold_dark));
    EXPECT_EQ(at("hit_rate_bar", {5, 5}), hex(THEME.bg_elevated)) << "empty track";
    EXPECT_EQ(at("about_button", {2, 2}), hex(THEME.bg_elevated));
}

TEST_F(PanelTest, StartShowsLoadingBeforeTheEngineExists) {
    auto control = std::make_shared<SpyCoreControl>();
    auto load_gate = std::make_shared<Gate>();
    auto panel = make_panel(test::spy_setup(control, load_gate));
    bool checked = false;
    // Connected before the click, because the look changes while the click is being handled. The
    // lambda looks at the panel at that very moment, and `checked` proves that it ran.
    QObject::connect(panel.get(), &ControlPanel::look_changed, [&](PanelLook look) {
        if (look != PanelLook::Loading) return;
        checked = true;
        EXPECT_EQ(panel->pipeline().engine(), nullptr) << "loading look shown after the engine was built";
        EXPECT_EQ(text(*panel, "status_text"), "LOADING...");
        EXPECT_FALSE(button(*panel, "toggle_button")->isEnabled());
    });
    QTest::mouseClick(button(*panel, "toggle_button"), Qt::LeftButton);
    EXPECT_TRUE(checked);
    // The load gate is still closed, so the worker cannot finish loading and the checks up to its
    // opening see a stable loading state.
    EXPECT_EQ(panel->look(), PanelLook::Loading);
    EXPECT_TRUE(panel->state().active);
    EXPECT_EQ(button(*panel, "toggle_button")->text().toStdString(), "START") << "text unchanged";
    ASSERT_NE(panel->pipeline().engine(), nullptr);

    // From the next refresh on, the state's figures: all zero on a first start.
    ASSERT_TRUE(next_refresh(*panel));
    EXPECT_EQ(text(*panel, "input_rate"), "0 fps");
    EXPECT_EQ(text(*panel, "output_rate"), "0 fps");
    EXPECT_EQ(text(*panel, "multiplier"), "0.0x");
    EXPECT_EQ(text(*panel, "hit_rate_percent"), "0%");
    // A started panel shows measured zeros, which differ from the dashes of an inactive one; PSNR
    // and SSIM have no measurement here and read "n/a".
    for (const char* row : {"ESPCN", "RIFE", "WARP", "LATENCY"}) EXPECT_EQ(stat(*panel, row), "0.0ms");
    EXPECT_EQ(stat(*panel, "PSNR"), "n/a");
    EXPECT_EQ(stat(*panel, "SSIM"), "n/a");
    EXPECT_EQ(panel->look(), PanelLook::Loading) << "the poll waits for running";

    load_gate->open();
    // The look changes in the panel's readiness poll, which needs Qt's events; wait_until
    // processes them while it waits.
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }));
    EXPECT_EQ(text(*panel, "status_text"), "ACTIVE (DEMO)");
    EXPECT_EQ(button(*panel, "toggle_button")->text().toStdString(), "STOP");
    EXPECT_TRUE(button(*panel, "toggle_button")->isEnabled());
    panel->toggle_active();
    EXPECT_EQ(panel->look(), PanelLook::Inactive);
}

// The demonstration times the flow backend that the profile chose, as a real run would use it.
TEST_F(PanelTest, TheDemoRunsTheFlowBackendOfTheProfile) {
    // The profile file is how the choice reaches the demo: each pass saves a backend there before
    // it makes its panel, then asks the running engine which one it got.
    const std::filesystem::path file = profile_file("default");
    for (const FlowBackend backend : {FlowBackend::Model, FlowBackend::Dis, FlowBackend::Hybrid}) {
        RunSettings settings;
        settings.flow = backend;
        save_settings_file(file, settings);
        auto panel = make_panel();
        panel->toggle_active();
        ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; })) << flow_backend_name(backend);
        const auto engine = panel->pipeline().engine();
        ASSERT_NE(engine, nullptr);
        ASSERT_NE(engine->flow(), nullptr);
        EXPECT_EQ(engine->flow()->backend(), backend);
        // Switches this demo off before the next pass writes other settings and starts another
        // engine.
        panel->toggle_active();
    }
    // Later tests must not find the last backend of this loop in the default profile.
    std::filesystem::remove(file);
}

TEST_F(PanelTest, FiguresFollowTheEngine) {
    auto control = std::make_shared<SpyCoreControl>();
    control->gate_warp = 2;  // hold the second cycle: one cycle finished
    auto panel = make_panel(test::spy_setup(control));
    panel->toggle_active();
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }));
    // Once the second warp has entered the gate, the first cycle is complete and the worker stands
    // still. The refresh after it and the engine's own figures therefore agree in the checks
    // below.
    ASSERT_TRUE(control->warp_gate.wait_entered());
    const auto engine = panel->pipeline().engine();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(next_refresh(*panel));

    // After one cycle: measured step times, OUTPUT still 0.
    EXPECT_EQ(text(*panel, "input_rate"), "30 fps");
    EXPECT_EQ(text(*panel, "output_rate"), "0 fps");
    EXPECT_EQ(text(*panel, "multiplier"), "0.0x");
    // The expected text comes from the engine's value through the same formatting, because a
    // measured time differs from run to run.
    EXPECT_EQ(stat(*panel, "ESPCN"), format_fixed(engine->espcn_ms(), 1) + "ms");
    EXPECT_EQ(stat(*panel, "RIFE"), format_fixed(engine->rife_ms(), 1) + "ms");
    EXPECT_EQ(stat(*panel, "WARP"), format_fixed(engine->warp_ms(), 1) + "ms");
    EXPECT_EQ(stat(*panel, "LATENCY"), format_fixed(engine->cycle_ms(), 1) + "ms");
    EXPECT_GT(panel->state().figures.latency_ms, 0.0);
    EXPECT_EQ(stat(*panel, "PSNR"), "n/a");
    EXPECT_EQ(stat(*panel, "SSIM"), "n/a");
    // The share of cycles that made their generated frame within one 30 fps interval, as the
    // real run's hit rate is the share of generated frames shown on time.
    EXPECT_EQ(text(*panel, "hit_rate_percent"), format_fixed(engine->on_time_rate(), 0) + "%");

    control->warp_gate.open();
    // The output rate stays 0 until further cycles have run, so the test waits for the first
    // non-zero value and then for a refresh that carries it into the panel.
    ASSERT_TRUE(wait_until([&] { return engine->output_fps() > 0.0; }));
    ASSERT_TRUE(next_refresh(*panel));
    const PanelState& s = panel->state();
    EXPECT_GT(s.figures.distinct_fps, 0.0);
    EXPECT_EQ(s.figures.game_fps, 30.0);
    // The multiplier is the distinct output rate over the 30 fps input: 45 distinct frames a
    // second would give 1.5 and be shown as "1.5x".
    EXPECT_DOUBLE_EQ(s.multiplier, s.figures.distinct_fps / 30.0);
    EXPECT_EQ(text(*panel, "output_rate"), format_fixed(s.figures.distinct_fps, 0) + " fps");
    EXPECT_EQ(text(*panel, "multiplier"), format_fixed(s.figures.distinct_fps / 30.0, 1) + "x");

    // Switched off: inactive at once, placeholders at the next refresh, figures kept.
    const double kept = s.figures.distinct_fps;
    panel->toggle_active();
    EXPECT_EQ(panel->look(), PanelLook::Inactive);
    EXPECT_EQ(panel->pipeline().engine(), nullptr);
    ASSERT_TRUE(next_refresh(*panel));
    expect_placeholders(*panel);
    EXPECT_EQ(panel->state().figures.distinct_fps, kept);
}

TEST_F(PanelTest, LiveFiguresWithTheRealChain) {
    auto panel = make_panel();  // the program's own engine: models, TurboCore
    panel->toggle_active();
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }));
    // Gives the real models three seconds of cycles, so that an output rate can be measured.
    QTest::qWait(3000);
    ASSERT_TRUE(next_refresh(*panel));
    std::printf("  [figures] ESPCN %s  RIFE %s  WARP %s  LATENCY %s  INPUT %s  OUTPUT %s  %s  HIT %s  "
                "PSNR %s  SSIM %s\n",
                stat(*panel, "ESPCN").c_str(), stat(*panel, "RIFE").c_str(),
                stat(*panel, "WARP").c_str(), stat(*panel, "LATENCY").c_str(),
                text(*panel, "input_rate").c_str(), text(*panel, "output_rate").c_str(),
                text(*panel, "multiplier").c_str(), text(*panel, "hit_rate_percent").c_str(),
                stat(*panel, "PSNR").c_str(), stat(*panel, "SSIM").c_str());
    EXPECT_EQ(text(*panel, "input_rate"), "30 fps");
    // Speed depends on the machine, so the test asks only for a rate that does not round to zero;
    // the printed line holds the actual figures.
    EXPECT_NE(text(*panel, "output_rate"), "0 fps");
    EXPECT_EQ(stat(*panel, "PSNR"), "n/a");
    panel->toggle_active();
}

TEST_F(PanelTest, F9WhileLoadingSwitchesOffAndTheEngineNeverShowsActive) {
    auto control = std::make_shared<SpyCoreControl>();
    auto load_gate = std::make_shared<Gate>();
    auto panel = make_panel(test::spy_setup(control, load_gate));
    std::vector<PanelLook> looks;
    // Records each change of look in order, including one that would last too briefly to be seen
    // by checking look() now and then.
    QObject::connect(panel.get(), &ControlPanel::look_changed,
                     [&](PanelLook look) { looks.push_back(look); });
    QTest::keyClick(panel.get(), Qt::Key_F9);
    EXPECT_EQ(panel->look(), PanelLook::Loading);
    // Makes sure the worker is inside the load before the second key press; otherwise the test
    // might stop an engine that had not begun loading.
    ASSERT_TRUE(load_gate->wait_entered());

    // F9 again while the button is disabled: the stop waits for the load, which ends later.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        load_gate->open();
    });
    QTest::keyClick(panel.get(), Qt::Key_F9);
    opener.join();
    EXPECT_EQ(panel->look(), PanelLook::Inactive);
    EXPECT_FALSE(panel->state().active);
    EXPECT_TRUE(button(*panel, "toggle_button")->isEnabled());
    QTest::qWait(500);  // a readiness poll would have fired by now
    // The exact list rules out an Active look between the two, as well as one that came late from
    // the readiness poll.
    EXPECT_EQ(looks, (std::vector<PanelLook>{PanelLook::Loading, PanelLook::Inactive}));
    // The stopped worker ran no cycle, yet the core it had built was cleaned up, and just once.
    EXPECT_EQ(control->log.count("preprocess"), 0);
    EXPECT_EQ(control->log.count("cleanup"), 1);
}

// A demo whose model cannot be loaded or is refused shows FAILED with the worker's line (it
// stayed on "LOADING..." for ever), and START works again.
TEST_F(PanelTest, AFailedLoadShowsFailedWithItsLine) {
    const std::string refused = (fs::temp_directory_path() / ("qex_panel_upscaler_" + std::to_string(getpid()) + ".onnx")).string();
    // Writes a small model whose input has the upscaler's size but whose "big" tensor is only 2 by
    // 2 pixels. It does not fit the upscaler contract, so the engine must refuse it. The process
    // id keeps the file apart from that of another run.
    onnx_test::write_onnx_model(refused, {{"pixels", onnx_test::ONNX_FLOAT, {1, 3, UPSCALE_IN_H, UPSCALE_IN_W}, {}}},
                                {{"big", onnx_test::ONNX_FLOAT, {1, 3, 2, 2}, {}}});
    struct Case {
        const char* name;
        EngineSetup setup;
        std::string detail;  // how the line under the status begins
    };
    EngineSetup missing;
    // No file has this name, so loading itself fails; the other case has a file whose shapes are
    // refused.
    missing.espcn_model = (base_directory() / "models" / "missing_upscaler.onnx").string();
    EngineSetup refusing;
    refusing.espcn_model = refused;
    const Case cases[] = {
        {"missing upscaler", missing, "[Pipeline] Error: "},
        {"refused upscaler", refusing, "[FATAL] Model refused: " + refused + " does not fit the upscaler model contract"},
    };
    for (const Case& c : cases) {
        auto panel = make_panel(c.setup);
        // The output captured during both attempts is discarded after the loop; the test reads the
        // message from the panel's label instead.
        testing::internal::CaptureStdout();
        // The second attempt starts from the Failed look, which shows that a failure leaves the
        // panel able to start and fail again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            panel->toggle_active();
            ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Failed; })) << c.name;
            auto* text = panel->findChild<QLabel*>(QStringLiteral("status_text"));
            auto* detail = panel->findChild<QLabel*>(QStringLiteral("status_detail"));
            ASSERT_NE(text, nullptr);
            ASSERT_NE(detail, nullptr);
            EXPECT_EQ(text->text().toStdString(), "FAILED") << c.name;
            // rfind with position 0 tests for a prefix: it can match only at the start of the
            // text. The rest of the message is left open, as it may carry the runtime's own
            // wording.
            EXPECT_EQ(detail->text().toStdString().rfind(c.detail, 0), 0u) << detail->text().toStdString();
            EXPECT_FALSE(panel->state().active) << c.name;
            EXPECT_TRUE(button(*panel, "toggle_button")->isEnabled()) << c.name;
        }
        testing::internal::GetCapturedStdout();
    }
    fs::remove(refused);
}

TEST_F(PanelTest, EscapeClosesAndOtherKeysDoNothing) {
    auto panel = make_panel();
    QSignalSpy closed(panel.get(), &ControlPanel::closed);
    // Space and Return are in the list because they can press a focused button in Qt; here neither
    // may start the demo.
    for (Qt::Key key : {Qt::Key_F10, Qt::Key_F11, Qt::Key_F1, Qt::Key_Space, Qt::Key_Return}) {
        QTest::keyClick(panel.get(), key);
        EXPECT_EQ(panel->look(), PanelLook::Inactive) << key;
        EXPECT_EQ(panel->pipeline().engine(), nullptr) << key;
        EXPECT_TRUE(panel->isVisible()) << key;
    }
    // Settings opens its dialog and starts nothing; the dialog closes without closing the panel.
    QTest::mouseClick(button(*panel, "settings_button"), Qt::LeftButton);
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(panel->findChildren<AboutWindow*>().size(), 0);
    auto* dialog = panel->findChild<SettingsDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // Rejecting is how a dialog is cancelled; the checks after it show that this does not reach
    // the panel as a close.
    dialog->reject();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(closed.count(), 0);
    QTest::keyClick(panel.get(), Qt::Key_Escape);
    // The spy has listened since the panel was made, so a count of 1 means that Escape closed it
    // and that nothing before did.
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PanelTest, ClosingWhileLoadingDoesNotWaitForTheLoad) {
    auto control = std::make_shared<SpyCoreControl>();
    auto load_gate = std::make_shared<Gate>();
    auto panel = make_panel(test::spy_setup(control, load_gate));
    panel->toggle_active();
    // The worker is now held inside the load, with the gate shut until the test opens it.
    ASSERT_TRUE(load_gate->wait_entered());
    panel->close();
    // The gate is still shut after close() has returned, which proves that closing did not depend
    // on the load. The worker goes on alone and is counted as outstanding.
    EXPECT_FALSE(load_gate->is_open()) << "close waited for the load";
    EXPECT_EQ(DemoPipeline::outstanding_workers(), 1);
    // The panel is destroyed while its worker is still held, so what the worker does from here on
    // must not need the panel.
    panel.reset();
    load_gate->open();
    // The log is read after the worker has ended; before that, its cleanup might still be to come.
    ASSERT_TRUE(test::wait_no_outstanding_workers());
    EXPECT_EQ(control->log.count("preprocess"), 0);
    EXPECT_EQ(control->log.count("cleanup"), 1);
}

TEST_F(PanelTest, ClosingWhileRunningStopsTheEngine) {
    auto control = std::make_shared<SpyCoreControl>();
    auto panel = make_panel(test::spy_setup(control));
    panel->toggle_active();
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }));
    panel->close();
    // Unlike a close during loading, this one leaves no worker behind: the running engine has
    // ended by the time close() returns.
    EXPECT_EQ(DemoPipeline::outstanding_workers(), 0);
    EXPECT_EQ(panel->pipeline().engine(), nullptr);
    // With "cleanup" as the last event, no logged call reached the core after it was cleaned up.
    EXPECT_EQ(control->log.events().back(), "cleanup");
}

TEST_F(PanelTest, TwoPressesOfAboutGiveTwoWindows) {
    auto panel = make_panel();
    QTest::mouseClick(button(*panel, "about_button"), Qt::LeftButton);
    QTest::mouseClick(button(*panel, "about_button"), Qt::LeftButton);
    // The About windows are children of the panel, which is how they are found here, and each must
    // still be a window of its own.
    const auto windows = panel->findChildren<AboutWindow*>();
    ASSERT_EQ(windows.size(), 2);
    for (AboutWindow* about : windows) {
        EXPECT_TRUE(about->isVisible());
        EXPECT_TRUE(about->isWindow());
        EXPECT_EQ(about->windowTitle().toStdString(), "About CORVANTA");
        EXPECT_EQ(about->size(), QSize(360, 280));
        EXPECT_EQ(about->minimumSize(), about->maximumSize());
        EXPECT_EQ(about->findChildren<QPushButton*>().size(), 0) << "no buttons";
        QStringList texts;
        for (QLabel* l : about->findChildren<QLabel*>()) {
            texts << l->text();
            // A label that wants more room than the fixed window width would be cut off.
            EXPECT_LE(l->sizeHint().width(), AboutWindow::WIDTH) << "clipped: " << l->text().toStdString();
        }
        EXPECT_TRUE(texts.contains(QStringLiteral("CORVANTA")));
        EXPECT_TRUE(texts.contains(QStringLiteral("v1.0.0")));
        EXPECT_TRUE(texts.contains(QStringLiteral("Gaming sans GPU. Pour de vrai.")));
    }
    EXPECT_TRUE(panel->isEnabled()) << "About does not block the panel";
    windows[0]->close();
    // Lets Qt process its events, in which the closed window is deleted; without this pause it
    // could still be found among the children.
    QTest::qWait(10);
    EXPECT_EQ(panel->findChildren<AboutWindow*>().size(), 1) << "closed About windows go away";
}

TEST_F(PanelTest, CompanionButtonsStartTheProgramsFromTheBaseDirectory) {
    auto panel = make_panel();
    QTest::mouseClick(button(*panel, "benchmark_button"), Qt::LeftButton);
    QTest::mouseClick(button(*panel, "run_tests_button"), Qt::LeftButton);
    // One launch for each click, in click order: the benchmark first, then the test suite. ASSERT
    // guards the indexing below.
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].program, base_directory() / "performance_benchmark");
    EXPECT_EQ(launches[0].args, (std::vector<std::string>{"--quick"}));
    EXPECT_EQ(launches[1].program, base_directory() / "corvanta_test_suite");
    EXPECT_EQ(launches[1].args, (std::vector<std::string>{"--tier", "turbo"}));
}

TEST(CompanionPrograms, MissingProgramIsIgnoredSilently) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The program does not exist; the call must return without an exception and print nothing on
    // either stream.
    start_in_new_console({base_directory() / "no_such_companion", {"--quick"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HitRateBar, FilledWidth) {
    struct Case {
        int width;
        double percent;
        int filled;
    };
    // The width is rounded down and the share capped at 100 %: 431 px at 50 % is 215.5 and gives
    // 215, 430 px at 99.9 % is 429.57 and gives 429, and 150 % fills 430. Widths 0 and 9 are
    // computed as if the bar were 420 px wide, giving 210 at 50 % and 420 at 100 %, while 10 px is
    // taken as it is.
    for (const Case& c : {Case{430, 0.0, 0}, Case{430, 50.0, 215}, Case{430, 150.0, 430},
                          Case{431, 50.0, 215}, Case{430, 99.9, 429},
                          Case{0, 50.0, 210}, Case{9, 100.0, 420}, Case{10, 100.0, 10}}) {
        EXPECT_EQ(HitRateBar::filled_width(c.width, c.percent), c.filled)
            << c.width << " px at " << c.percent << " %";
    }
}

TEST(HitRateBar, DrawsTheTrackAndTheFilledPart) {
    HitRateBar bar;
    bar.resize(400, HitRateBar::HEIGHT);
    // Each pair holds a percentage and the gold pixels expected on a 400 px bar: 50 % gives 200,
    // and 150 % is capped at 400.
    for (const auto& [percent, gold] : {std::pair{0.0, 0}, {50.0, 200}, {150.0, 400}}) {
        bar.draw(percent);
        const QImage image = bar.grab().toImage();
        int gold_pixels = 0;
        int track_pixels = 0;
        // Counts colours along row 5, near the middle of the 10 px high bar.
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, 5);
            gold_pixels += c == QColor(THEME.gold_main);
            track_pixels += c == QColor(THEME.bg_elevated);
        }
        EXPECT_EQ(gold_pixels, gold) << percent;
        // The gold and track pixels must add up to 400, so no pixel of the row may have a blended
        // or foreign colour at the boundary.
        EXPECT_EQ(track_pixels, 400 - gold) << percent;
        EXPECT_EQ(image.height(), 10);
    }
}

TEST(FormatFixed, RoundsToNearestWithTiesToEven) {
    // 0.5, 1.5, 2.5 and 0.25 are exact in binary, so they are true ties and go to the even digit:
    // 0, 2, 2 and 0.2. Rounding halves up would give 1 for the first and 3 for the third.
    EXPECT_EQ(format_fixed(0.5, 0), "0");
    EXPECT_EQ(format_fixed(1.5, 0), "2");
    EXPECT_EQ(format_fixed(2.5, 0), "2");
    EXPECT_EQ(format_fixed(0.25, 1), "0.2");
    EXPECT_EQ(format_fixed(45.0 / 30.0, 1), "1.5");
    // Not a tie: the digits after the fourth place are 78, so 12.3456 goes up to 12.3457.
    EXPECT_EQ(format_fixed(12.345678, 4), "12.3457");
}

}  // namespace
}  // namespace qex
