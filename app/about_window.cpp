// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/about_window.hpp"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "app/launch_config.hpp"
#include "app/native_window_of.hpp"
#include "app/theme.hpp"
#include "platform/window_theme.hpp"

namespace qex {

namespace {

// Builds one line of the window's text. The label is owned by `parent`, so no caller deletes it.
// The column layout gives it the window's full width, and AlignHCenter then centres the text
// inside it.
QLabel* centred_label(const QString& text, const QFont& font, const char* color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
    return label;
}

}  // namespace

AboutWindow::AboutWindow(QWidget* panel) : QWidget(panel, Qt::Window) {
    // The panel keeps no pointer to this window, so closing it has to free it.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("about_window"));
    setWindowTitle(QStringLiteral("About CORVANTA"));
    setFixedSize(WIDTH, HEIGHT);
    // The background colour goes in through the palette's Window role, which auto-fill paints. The
    // labels have a transparent background, so this colour shows behind their text.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, theme_color(THEME.bg_deep));
    setPalette(palette);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    layout->addSpacing(24);
    layout->addWidget(centred_label(QStringLiteral("CORVANTA"),
                                    make_font("Segoe UI Semibold", 18), THEME.gold_main, this));
    layout->addSpacing(4);
    layout->addWidget(centred_label(QStringLiteral("v%1").arg(VERSION), make_font(THEME.font_small),
                                    THEME.text_muted, this));
    layout->addSpacing(16);
    layout->addWidget(centred_label(QStringLiteral("Gaming sans GPU. Pour de vrai."),
                                    make_font(THEME.font_main), THEME.text_secondary, this));
    layout->addSpacing(4 + 8);
    auto* claims = centred_label(
        QStringLiteral("1080p at 60 FPS without a dedicated GPU\n"
                       "No CUDA, no DL framework: iGPU + CPU + AVX2"),
        make_font(THEME.font_small), THEME.text_muted, this);
    claims->setObjectName(QStringLiteral("about_claims"));
    layout->addWidget(claims);
    layout->addSpacing(16);

    // The outer layout has no margins, so this row brings its own: 360 - 24 - 24 leaves a rule 312
    // pixels wide and 1 high.
    auto* line_row = new QHBoxLayout;
    line_row->setContentsMargins(24, 0, 24, 0);
    auto* line = new QFrame(this);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background-color: %1; border: none;").arg(THEME.stroke));
    line_row->addWidget(line);
    layout->addLayout(line_row);
    // Takes up the leftover height, which keeps the lines above packed at the top.
    layout->addStretch(1);
}

void AboutWindow::open() {
    show();
    // Asked for after show(), when the window is on its way to the screen and has a native window
    // to hand over.
    set_dark_title_bar(native_window_of(this));
}

}  // namespace qex
