// SPDX-License-Identifier: GPL-3.0-or-later
// The control panel's cards of live figures (rates, step times and quality, hit rate) and the
// key card, with the small widget helpers the panel's cards share. The cards show a PanelState;
// they know nothing of where its figures come from.
//
// Thread contract: GUI thread only.
#pragma once

#include <string>

#include <QString>

#include "pipeline/run_figures.hpp"

class QFont;
class QFrame;
class QLabel;
class QWidget;

namespace qex {

class HitRateBar;

// The panel's record of what it shows; GUI thread only. Never reset: switched off, the figures
// keep their values and only the display changes.
struct PanelState {
    bool active = false;
    std::string tier;
    RunFigures figures{.hit_rate = 0.0};  // the last figures of the run (all 0 before any)
    double multiplier = 0.0;              // output over input rate
    double psnr = 0.0;  // 0: not measured
    double ssim = 0.0;  // 0: not measured
};

namespace panel {

QString qs(const std::string& text);
void fill_background(QWidget* widget, const char* color);
QLabel* make_label(const QString& text, const QFont& font, const char* color, QWidget* parent,
                   const char* background = nullptr, const char* padding = nullptr);
QFrame* make_card(const char* name, QWidget* parent);
QFrame* make_separator(QWidget* parent);
// The same colours in every state but pressed: a disabled button keeps its look.
QString button_style(const char* text, const char* background, const char* pressed, const char* padding);

// The keys the panel answers to.
QFrame* build_key_card(QWidget* parent);

}  // namespace panel

// The three cards of live figures.
class FigureCards {
public:
    QFrame* build_rate_card(QWidget* parent);
    QFrame* build_stats_card(QWidget* parent);
    QFrame* build_hit_rate_card(QWidget* parent);

    // The state's figures, or "--" placeholders while nothing runs.
    void show(const PanelState& state);
    void show_placeholders();

private:
    QLabel* _input_rate = nullptr;
    QLabel* _output_rate = nullptr;
    QLabel* _multiplier = nullptr;
    QLabel* _hit_rate_percent = nullptr;
    HitRateBar* _hit_rate_bar = nullptr;
    // ESPCN, RIFE, WARP, LATENCY, PSNR, SSIM
    QLabel* _stat_values[6] = {};
};

}  // namespace qex
