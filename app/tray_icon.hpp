// SPDX-License-Identifier: GPL-3.0-or-later
// The tray icon: a gold diamond in the notification area whose menu switches the panel on and
// off and quits the program. Optional: without a tray the panel works the same.
//
// Thread contract: Qt delivers the menu's actions on the GUI thread; each action is still
// posted to the panel (queued), so it runs between the panel's other events and never inside
// the menu's own event handling.
#pragma once

#include <memory>

#include <QImage>
#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace qex {

class ControlPanel;

inline constexpr const char* TRAY_ID = "corvanta";
inline constexpr const char* TRAY_TOOLTIP = "CORVANTA";
inline constexpr int TRAY_ICON_SIZE = 64;

// The 64 x 64 icon image: transparent, an outer gold diamond of radius 28 and an inner one of
// radius 14, both centred at (32, 32), filled without outlines. The inner one is bg_deep while
// the panel is off and the success green while it runs.
QImage draw_tray_image(bool active = false);

class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(ControlPanel& panel);
    ~TrayIcon() override;

    void show();
    bool visible() const;
    // The icon shows whether the panel runs (its look is Active).
    bool shows_active() const { return _shows_active; }

    QMenu* menu() const { return _menu.get(); }
    QAction* toggle_action() const { return _toggle; }
    QAction* quit_action() const { return _quit; }
    QSystemTrayIcon* icon() const { return _icon.get(); }

private:
    ControlPanel& _panel;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QSystemTrayIcon> _icon;
    QAction* _toggle = nullptr;
    QAction* _quit = nullptr;
    bool _shows_active = false;
};

// Sets the icon up and shows it; returns null, silently, where no tray is available or setting
// it up fails.
std::unique_ptr<TrayIcon> setup_tray(ControlPanel& panel);

}  // namespace qex
