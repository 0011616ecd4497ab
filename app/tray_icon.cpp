// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/tray_icon.hpp"

#include <exception>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QSystemTrayIcon>

#include "app/control_panel.hpp"
#include "app/theme.hpp"

namespace qex {

namespace {

// Draws a two-diamond icon and links it with the control panel in both directions. Menu actions
// are queued to the panel as toggle or close calls, and the panel's look signal comes back to swap
// the image. The constructor builds menu and icon without showing the icon; setup_tray then shows
// it and turns failure into null. The panel is held by reference, so it must outlive the tray
// object.
QPolygon diamond(int centre, int radius) {
    return QPolygon({QPoint(centre, centre - radius), QPoint(centre + radius, centre),
                     QPoint(centre, centre + radius), QPoint(centre - radius, centre)});
}

}  // namespace

QImage draw_tray_image(bool active) {
    QImage image(TRAY_ICON_SIZE, TRAY_ICON_SIZE, QImage::Format_RGBA8888);
    // A new QImage has uninitialised pixels, so the area outside the diamond must be cleared.
    image.fill(QColor(0, 0, 0, 0));
    const int centre = TRAY_ICON_SIZE / 2;
    const int outer = TRAY_ICON_SIZE / 2 - 4;
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme_color(THEME.gold_main));
    painter.drawPolygon(diamond(centre, outer));
    painter.setBrush(theme_color(active ? THEME.success : THEME.bg_deep));
    // Painted second, so it covers the middle of the gold and leaves a gold rim.
    painter.drawPolygon(diamond(centre, outer / 2));
    painter.end();
    return image;
}

TrayIcon::TrayIcon(ControlPanel& panel) : _panel(panel), _menu(std::make_unique<QMenu>()) {
    // The menu in the panel's dark colours, not the desktop style's light default.
    _menu->setObjectName(QStringLiteral("tray_menu"));
    _menu->setFont(make_font(THEME.font_small));
    _menu->setStyleSheet(QStringLiteral("QMenu { background-color: %1; color: %2; border: 1px solid %3; padding: 4px 0; }"
                                        " QMenu::item { padding: 5px 24px 5px 16px; background: transparent; }"
                                        " QMenu::item:selected { background-color: %4; color: %5; }")
                             .arg(THEME.bg_card, THEME.text_primary, THEME.stroke, THEME.bg_hover, THEME.gold_main));
    _toggle = _menu->addAction(QStringLiteral("Toggle ON/OFF"));
    _quit = _menu->addAction(QStringLiteral("Quit"));
    connect(_toggle, &QAction::triggered, this, [this] {
        QMetaObject::invokeMethod(&_panel, &ControlPanel::toggle_active, Qt::QueuedConnection);
    });
    connect(_quit, &QAction::triggered, this, [this] {
        // The icon goes first, then the window closes.
        _icon->hide();
        QMetaObject::invokeMethod(&_panel, &QWidget::close, Qt::QueuedConnection);
    });

    // The default argument draws the off image, matching the initial false of _shows_active.
    _icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(draw_tray_image())));
    _icon->setObjectName(QString::fromLatin1(TRAY_ID));
    _icon->setToolTip(QString::fromLatin1(TRAY_TOOLTIP));
    // The icon does not take ownership of the menu; _menu is declared before _icon, so it is
    // destroyed after it.
    _icon->setContextMenu(_menu.get());
    connect(&_panel, &ControlPanel::look_changed, this, [this](PanelLook look) {
        const bool active = look == PanelLook::Active;
        // Looks other than Active share the off image, so a change among them redraws nothing.
        if (active == _shows_active) return;
        _shows_active = active;
        _icon->setIcon(QIcon(QPixmap::fromImage(draw_tray_image(active))));
    });
}

TrayIcon::~TrayIcon() {
    if (_icon) _icon->hide();
}

void TrayIcon::show() {
    _icon->show();
}

bool TrayIcon::visible() const {
    return _icon->isVisible();
}

std::unique_ptr<TrayIcon> setup_tray(ControlPanel& panel) {
    try {
        // Asked first, so no menu or icon is built where there is no tray.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
        auto tray = std::make_unique<TrayIcon>(panel);
        tray->show();
        return tray;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace qex
