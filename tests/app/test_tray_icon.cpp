// SPDX-License-Identifier: GPL-3.0-or-later
// The tray icon: its image, its menu, and what its two actions do to the panel.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/control_panel.hpp"
#include "app/theme.hpp"
#include "app/tray_icon.hpp"
#include "app_test_support.hpp"

namespace qex {
namespace {

using test::SpyCoreControl;
using test::wait_until;

// Samples single pixels of the 64x64 image. By |dx| + |dy| from (32, 32), points up to 12 away are
// the dark inner diamond, those at 22 are gold, and those from 40 outwards are fully transparent:
// (20, 32) is 12 away, (32, 10) is 22 and (12, 12) is 40.
TEST(TrayImage, DiamondsOnATransparentSquare) {
    const QImage image = draw_tray_image();
    ASSERT_EQ(image.size(), QSize(64, 64));
    ASSERT_TRUE(image.hasAlphaChannel());
    struct Case {
        int x, y;
        QColor rgba;
    };
    const QColor inner(10, 10, 16, 255);
    const QColor gold(212, 168, 67, 255);
    const QColor clear(0, 0, 0, 0);
    for (const Case& c : {Case{32, 32, inner}, Case{32, 10, gold}, Case{32, 54, gold},
                          Case{10, 32, gold}, Case{54, 32, gold}, Case{20, 32, inner},
                          Case{32, 44, inner}, Case{0, 0, clear}, Case{63, 0, clear},
                          Case{0, 63, clear}, Case{63, 63, clear}, Case{12, 12, clear}}) {
        const QColor got = image.pixelColor(c.x, c.y);
        EXPECT_EQ(got.rgba(), c.rgba.rgba())
            << "(" << c.x << ", " << c.y << "): " << got.red() << "," << got.green() << ","
            << got.blue() << "," << got.alpha();
    }
}

// Runs a panel on the demo target with a spy in place of the engine's control, and a tray icon
// bound to that panel. The icon holds on to the panel, so it is built after it and, being declared
// last, destroyed before it.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        PanelOptions options;
        options.initial_target = GameTarget::demo();
        options.engine = test::spy_setup(control);
        panel = std::make_unique<ControlPanel>(PipelineLevel::Ultra, full_config(), options);
        panel->show();
        tray = std::make_unique<TrayIcon>(*panel);
    }
    // Created with the fixture, so it exists when SetUp hands it to the engine setup. The test
    // keeps its own share and can read the log after the engine is gone.
    std::shared_ptr<SpyCoreControl> control = std::make_shared<SpyCoreControl>();
    std::unique_ptr<ControlPanel> panel;
    std::unique_ptr<TrayIcon> tray;
};

TEST_F(TrayTest, MenuTooltipAndNoDefaultAction) {
    const auto actions = tray->menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text().toStdString(), "Toggle ON/OFF");
    EXPECT_EQ(actions[1]->text().toStdString(), "Quit");
    EXPECT_EQ(tray->menu()->defaultAction(), nullptr);
    EXPECT_EQ(tray->icon()->toolTip().toStdString(), "CORVANTA");
    EXPECT_EQ(tray->icon()->contextMenu(), tray->menu());
    // Activating the icon itself (a click) is not bound to either action.
    emit tray->icon()->activated(QSystemTrayIcon::Trigger);
    // The menu's toggle is posted, so a click wrongly bound to it would show only after events
    // have run. Checking at once would pass either way.
    QTest::qWait(20);
    EXPECT_EQ(panel->look(), PanelLook::Inactive);
    EXPECT_TRUE(panel->isVisible());
}

// The menu in the panel's dark colours, not the desktop style's light default.
TEST_F(TrayTest, TheMenuIsDrawnInThePanelsColours) {
    QMenu* menu = tray->menu();
    // popup returns at once, unlike exec, so the test can go on to grab the menu.
    menu->popup(QPoint(100, 100));
    ASSERT_TRUE(wait_until([&] { return menu->isVisible(); }));
    const QImage image = menu->grab().toImage();
    menu->hide();
    ASSERT_FALSE(image.isNull());
    // Inside the border, beside the items' text: the card colour.
    EXPECT_EQ(image.pixelColor(3, 3), QColor(THEME.bg_card));
    EXPECT_EQ(image.pixelColor(image.width() - 4, image.height() - 4), QColor(THEME.bg_card));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(THEME.stroke));
    // Its text is light: some pixels near the primary text colour.
    int light = 0;
    // Each comparison adds 0 or 1, so this counts the pixels whose lightness, on a scale of 0 to
    // 255, is above 160.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) light += image.pixelColor(x, y).lightness() > 160;
    EXPECT_GT(light, 20);
    // QImage::save does not create missing directories.
    QDir().mkpath(QStringLiteral(QEX_APP_ARTIFACTS));
    image.save(QStringLiteral(QEX_APP_ARTIFACTS "/tray_menu.png"));
}

TEST_F(TrayTest, ToggleTwiceStartsAndStopsAnEngine) {
    tray->toggle_action()->trigger();
    EXPECT_FALSE(panel->state().active) << "the toggle is posted, not run inside the menu";
    // The posted toggle needs the event loop to run. The state turns active as soon as loading
    // begins, while the look is still Loading.
    ASSERT_TRUE(wait_until([&] { return panel->state().active; }));
    EXPECT_EQ(panel->look(), PanelLook::Loading);
    ASSERT_NE(panel->pipeline().engine(), nullptr);
    // Also while loading, with the button disabled.
    tray->toggle_action()->trigger();
    ASSERT_TRUE(wait_until([&] { return !panel->state().active; }));
    EXPECT_EQ(panel->look(), PanelLook::Inactive);
    EXPECT_EQ(panel->pipeline().engine(), nullptr);
}

TEST_F(TrayTest, TheIconShowsWhetherThePanelRuns) {
    // Fetches the icon anew on each call, because the tray swaps it when the panel's state
    // changes. The middle pixel carries the state colour; the gold diamond around it stays.
    auto centre = [&] { return tray->icon()->icon().pixmap(64, 64).toImage().pixelColor(32, 32); };
    EXPECT_FALSE(tray->shows_active());
    EXPECT_EQ(centre(), theme_color(THEME.bg_deep));
    // Called directly, the toggle takes effect within the call, unlike the tray's action. That is
    // why the stop further down is checked without waiting.
    panel->toggle_active();
    EXPECT_FALSE(tray->shows_active()) << "loading is not running yet";
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }));
    EXPECT_TRUE(tray->shows_active());
    EXPECT_EQ(centre(), theme_color(THEME.success));
    EXPECT_EQ(tray->icon()->icon().pixmap(64, 64).toImage().pixelColor(32, 10), theme_color(THEME.gold_main));
    panel->toggle_active();
    EXPECT_FALSE(tray->shows_active());
    EXPECT_EQ(centre(), theme_color(THEME.bg_deep));
}

TEST_F(TrayTest, QuitRemovesTheIconThenClosesTheRunningPanel) {
    tray->show();
    panel->toggle_active();
    ASSERT_TRUE(wait_until([&] { return panel->look() == PanelLook::Active; }));
    // Attached before the action is triggered, so the count of 0 below proves that closing has not
    // happened yet and not that it was missed.
    QSignalSpy closed(panel.get(), &ControlPanel::closed);
    tray->quit_action()->trigger();
    EXPECT_FALSE(tray->visible()) << "icon removed first";
    EXPECT_EQ(closed.count(), 0) << "closing is posted to the GUI thread";
    ASSERT_TRUE(closed.wait(5000));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->pipeline().engine(), nullptr);
    EXPECT_EQ(DemoPipeline::outstanding_workers(), 0);
    // Cleanup has to be the last event logged: nothing may use the engine after it.
    EXPECT_EQ(control->log.events().back(), "cleanup");
}

TEST(TraySetup, WithoutATrayThePanelGoesOnSilently) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    PanelOptions options;
    options.initial_target = GameTarget::demo();
    ControlPanel panel(PipelineLevel::Turbo, full_config(), options);
    // Static because the message handler is a plain function pointer, so its lambda can capture
    // nothing. It outlives the test, hence the clear for repeated runs.
    static std::vector<std::string> messages;
    messages.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& m) { messages.push_back(m.toStdString()); });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto tray = setup_tray(panel);
    // Both captures end, and the old handler is put back, before the first EXPECT, so the report
    // of a failure is not swallowed.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    qInstallMessageHandler(previous);
    EXPECT_EQ(tray, nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // The streamed part is evaluated only on failure, when there is at least one message for
    // front() to return.
    EXPECT_TRUE(messages.empty()) << messages.front();
    // The panel must still start and stop by itself when there is no tray; the second toggle
    // cancels it while it is loading.
    panel.toggle_active();
    EXPECT_EQ(panel.look(), PanelLook::Loading);
    panel.toggle_active();
    EXPECT_EQ(panel.look(), PanelLook::Inactive);
}

}  // namespace
}  // namespace qex
