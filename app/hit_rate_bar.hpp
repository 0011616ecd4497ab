// SPDX-License-Identifier: GPL-3.0-or-later
// The hit-rate bar: a 10 px high drawing area with a track in bg_elevated and the filled part in
// gold_main.
#pragma once

#include <QWidget>

namespace qex {

class HitRateBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int HEIGHT = 10;
    // Width used while the area is not laid out yet (narrower than 10 px).
    static constexpr int UNLAID_WIDTH = 420;

    explicit HitRateBar(QWidget* parent = nullptr);

    // Redraws the bar for a percentage p.
    void draw(double percent);
    double percent() const { return _percent; }

    // The filled width for an area `width` px wide: width * min(p, 100) / 100, truncated.
    static int filled_width(int width, double percent);
    // The track's width for an area `width` px wide (UNLAID_WIDTH below 10 px).
    static int track_width(int width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _percent = 0.0;
};

}  // namespace qex
