// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/hit_rate_bar.hpp"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "app/theme.hpp"

namespace qex {

HitRateBar::HitRateBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(HEIGHT);
    setFocusPolicy(Qt::NoFocus);
    // Qt then skips erasing the background, so paintEvent() has to cover the whole area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void HitRateBar::draw(double percent) {
    _percent = percent;
    update();
}

int HitRateBar::track_width(int width) {
    return width < 10 ? UNLAID_WIDTH : width;
}

int HitRateBar::filled_width(int width, double percent) {
    const int w = track_width(width);
    // At 420 px, 33.3 percent gives 139.86 and so 139; 150 percent is capped at 420.
    return int(std::trunc(double(w) * std::min(percent, 100.0) / 100.0));
}

void HitRateBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    // Cleared to the card behind it, then the track and the filled part.
    painter.fillRect(rect(), theme_color(THEME.bg_card));
    const int w = track_width(width());
    painter.fillRect(QRect(0, 0, w, HEIGHT), theme_color(THEME.bg_elevated));
    const int filled = filled_width(width(), _percent);
    if (filled > 0) painter.fillRect(QRect(0, 0, filled, HEIGHT), theme_color(THEME.gold_main));
}

}  // namespace qex
