// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/gui_application.hpp"

#include <iostream>
#include <memory>

#include <QApplication>
#include <QSystemTrayIcon>

#include "app/control_panel.hpp"
#include "app/tray_icon.hpp"
#include "platform/display_session.hpp"

namespace qex {

int create_gui(PipelineLevel level, const LaunchConfig& config) {
    if (!desktop_display_available()) {
        std::cerr << "[CORVANTA] No display to open the control panel on\n";
        return 1;
    }
    // Before Qt makes its first window; a refusal changes nothing the panel relies on.
    (void)declare_system_dpi_awareness();
    // Qt keeps references to these for the application's life.
    static char program_name[] = "corvanta";
    static char* qt_argv[] = {program_name, nullptr};
    static int qt_argc = 1;
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("corvanta"));
    // The desktop entry's name: desktops match the windows to it (icon, name in the task bar).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.corvanta.Corvanta"));
    // The panel's window alone decides when the program ends, About windows aside.
    QApplication::setQuitOnLastWindowClosed(false);

    ControlPanel panel(level, config);
    QObject::connect(&panel, &ControlPanel::closed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // Started minimised, the panel waits in the tray (only where there is one to reach it).
    const bool minimised = panel.current_settings().start_minimised && QSystemTrayIcon::isSystemTrayAvailable();
    if (!minimised) panel.show_panel();
    std::unique_ptr<TrayIcon> tray = setup_tray(panel);
    if (minimised && !tray) panel.show_panel();
    const int status = app.exec();
    tray.reset();
    return status;
}

}  // namespace qex
