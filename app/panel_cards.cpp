// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/panel_cards.hpp"

#include <algorithm>
#include <vector>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include "app/control_panel.hpp"
#include "app/hit_rate_bar.hpp"
#include "app/theme.hpp"

namespace qex {

namespace {

// The six statistic rows: name, unit.
struct StatRow {
    const char* name;
    const char* unit;
};
constexpr StatRow STAT_ROWS[6] = {{"ESPCN", "ms"},   {"RIFE", "ms"}, {"WARP", "ms"},
                                  {"LATENCY", "ms"}, {"PSNR", "dB"}, {"SSIM", ""}};
enum StatIndex { ESPCN = 0, RIFE, WARP, LATENCY, PSNR, SSIM };

// What a figure shows while there is none.
const QString PLACEHOLDER = QStringLiteral("\u2014");

const char* const KEY_ROWS[4][2] = {
    {"F9", "Toggle ON/OFF"}, {"F10", "Toggle Stats"}, {"F11", "Screenshot"}, {"ESC", "Exit"}};

}  // namespace

namespace panel {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

void fill_background(QWidget* widget, const char* color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, theme_color(color));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QLabel* make_label(const QString& text, const QFont& font, const char* color, QWidget* parent,
                   const char* background, const char* padding) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    QString style = QStringLiteral("color: %1;").arg(color);
    style += background ? QStringLiteral(" background-color: %1;").arg(background)
                        : QStringLiteral(" background: transparent;");
    if (padding) style += QStringLiteral(" padding: %1;").arg(padding);
    label->setStyleSheet(style);
    return label;
}

QFrame* make_card(const char* name, QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QString::fromLatin1(name));
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: %2; border: 1px solid %3; }")
                            .arg(name, THEME.bg_card, THEME.stroke));
    return card;
}

QFrame* make_separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    fill_background(line, THEME.stroke);
    return line;
}

QString button_style(const char* text, const char* background, const char* pressed,
                     const char* padding) {
    return QStringLiteral(
               "QPushButton { color: %1; background-color: %2; border: none; padding: %4; }"
               " QPushButton:pressed { background-color: %3; }")
        .arg(text, background, pressed, padding);
}

}  // namespace panel

using namespace panel;

QFrame* FigureCards::build_rate_card(QWidget* parent) {
    auto* card = make_card("rate_card", parent);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(20, 16, 20, 16);
    row->setSpacing(0);

    auto rate_column = [&](const char* caption, const char* color, QLabel*& value,
                           const char* name) {
        auto* column = new QVBoxLayout;
        column->setSpacing(0);
        column->addWidget(
            make_label(QString::fromLatin1(caption), make_font(THEME.font_badge), THEME.text_muted, card));
        value = make_label(PLACEHOLDER + QStringLiteral(" fps"), make_font(THEME.font_big), color, card);
        value->setObjectName(QString::fromLatin1(name));
        column->addWidget(value);
        row->addLayout(column, 1);
    };
    rate_column("INPUT", THEME.text_primary, _input_rate, "input_rate");
    row->addSpacing(12);
    auto* arrow = make_label(QString(QChar(0x279C)), make_font("Segoe UI", 20), THEME.gold_main, card);
    arrow->setObjectName(QStringLiteral("arrow"));
    row->addWidget(arrow);
    row->addSpacing(12);
    rate_column("OUTPUT", THEME.gold_main, _output_rate, "output_rate");
    row->addSpacing(8);
    _multiplier = make_label(PLACEHOLDER + QStringLiteral("x"), make_font(THEME.font_heading), THEME.gold_bright,
                             card, THEME.gold_dark, "2px 8px");
    _multiplier->setObjectName(QStringLiteral("multiplier"));
    row->addWidget(_multiplier, 0, Qt::AlignVCenter);
    return card;
}

QFrame* FigureCards::build_stats_card(QWidget* parent) {
    auto* card = make_card("stats_card", parent);
    auto* grid = new QGridLayout(card);
    grid->setContentsMargins(16, 12, 16, 12);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);
    for (int i = 0; i < 6; ++i) {
        auto* name = make_label(QString::fromLatin1(STAT_ROWS[i].name), make_font(THEME.font_small),
                                THEME.text_secondary, card, nullptr, "2px 0px");
        name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(name, i, 0);
        auto* value = make_label(PLACEHOLDER, make_font(THEME.font_mono), THEME.text_primary,
                                 card, nullptr, "2px 0px");
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setObjectName(QStringLiteral("stat_%1").arg(QString::fromLatin1(STAT_ROWS[i].name)));
        grid->addWidget(value, i, 1);
        _stat_values[i] = value;
    }
    return card;
}

QFrame* FigureCards::build_hit_rate_card(QWidget* parent) {
    auto* card = make_card("hit_rate_card", parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->addWidget(make_label(QStringLiteral("HIT RATE"), make_font(THEME.font_badge),
                                 THEME.text_muted, card));
    header->addStretch(1);
    _hit_rate_percent = make_label(PLACEHOLDER + QStringLiteral("%"), make_font(THEME.font_heading),
                                   THEME.gold_main, card);
    _hit_rate_percent->setObjectName(QStringLiteral("hit_rate_percent"));
    header->addWidget(_hit_rate_percent);
    column->addLayout(header);
    column->addSpacing(8);
    _hit_rate_bar = new HitRateBar(card);
    _hit_rate_bar->setObjectName(QStringLiteral("hit_rate_bar"));
    column->addWidget(_hit_rate_bar);
    return card;
}

QFrame* panel::build_key_card(QWidget* parent) {
    auto* card = make_card("key_card", parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 10, 16, 10);
    column->setSpacing(0);
    // Every badge as wide as the widest ("F10"), its key centred, so the descriptions line up.
    std::vector<QLabel*> badges;
    int badge_width = 0;
    for (const auto& key : KEY_ROWS) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 1, 0, 1);
        row->setSpacing(0);
        QLabel* badge = make_label(QStringLiteral(" %1 ").arg(QString::fromLatin1(key[0])), make_font(THEME.font_badge),
                                   THEME.gold_main, card, THEME.bg_elevated, "1px 4px");
        badge->setAlignment(Qt::AlignCenter);
        badge_width = std::max(badge_width, badge->sizeHint().width());
        badges.push_back(badge);
        row->addWidget(badge);
        row->addSpacing(8);
        row->addWidget(make_label(QString::fromLatin1(key[1]), make_font(THEME.font_small),
                                  THEME.text_secondary, card));
        row->addStretch(1);
        column->addLayout(row);
    }
    for (QLabel* badge : badges) badge->setFixedWidth(badge_width);
    return card;
}

void FigureCards::show(const PanelState& state) {
    _input_rate->setText(qs(format_fixed(state.figures.game_fps, 0) + " fps"));
    _output_rate->setText(qs(format_fixed(state.figures.distinct_fps, 0) + " fps"));
    _multiplier->setText(qs(format_fixed(state.multiplier, 1) + "x"));
    _hit_rate_percent->setText(qs(format_fixed(state.figures.hit_rate, 0) + "%"));
    _hit_rate_bar->draw(state.figures.hit_rate);
    const double times[4] = {state.figures.upscale_ms, state.figures.flow_ms, state.figures.warp_ms,
                             state.figures.latency_ms};
    for (int i = ESPCN; i <= LATENCY; ++i) {
        _stat_values[i]->setText(qs(format_fixed(times[i], 1) + STAT_ROWS[i].unit));
    }
    _stat_values[PSNR]->setText(state.psnr == 0.0
                                    ? QStringLiteral("n/a")
                                    : qs(format_fixed(state.psnr, 1) + STAT_ROWS[PSNR].unit));
    _stat_values[SSIM]->setText(state.ssim == 0.0 ? QStringLiteral("n/a")
                                                   : qs(format_fixed(state.ssim, 4)));
}

void FigureCards::show_placeholders() {
    // One dash: two hyphens read as "- -" in the panel's proportional fonts.
    _input_rate->setText(PLACEHOLDER + QStringLiteral(" fps"));
    _output_rate->setText(PLACEHOLDER + QStringLiteral(" fps"));
    _multiplier->setText(PLACEHOLDER + QStringLiteral("x"));
    _hit_rate_percent->setText(PLACEHOLDER + QStringLiteral("%"));
    _hit_rate_bar->draw(0.0);
    for (QLabel* value : _stat_values) value->setText(PLACEHOLDER);
}

}  // namespace qex
