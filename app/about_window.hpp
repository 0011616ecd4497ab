// SPDX-License-Identifier: GPL-3.0-or-later
// The About window: a secondary window of the control panel, opened anew on every press of
// About. It has no buttons and does not block the panel.
#pragma once

#include <QWidget>

namespace qex {

class AboutWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 360;
    static constexpr int HEIGHT = 280;

    // A top-level window owned by `panel` (closed with it); deletes itself when closed.
    explicit AboutWindow(QWidget* panel);

    // Shows the window and asks for a dark title bar (failures ignored).
    void open();
};

}  // namespace qex
