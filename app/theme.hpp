// SPDX-License-Identifier: GPL-3.0-or-later
// The control panel's colours and fonts. Fonts are asked for by the family the panel is drawn
// with on its home platform first, then by fallbacks that a Linux desktop has.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace qex {

struct FontSpec {
    const char* family;
    int point_size;
};

struct Theme {
    const char* bg_deepest = "#08080D";
    const char* bg_deep = "#0A0A10";
    const char* bg_main = "#0F0F16";
    const char* bg_card = "#14141C";
    const char* bg_elevated = "#1A1A24";
    const char* bg_hover = "#22222E";
    const char* bg_input = "#111118";
    const char* gold_dark = "#8B6914";
    const char* gold = "#C49A32";
    const char* gold_main = "#D4A843";
    const char* gold_bright = "#F0C95C";
    const char* gold_light = "#F5D98A";
    const char* gold_glow = "#D4A84340";
    const char* text_primary = "#E8E6E1";
    const char* text_secondary = "#9B9A95";
    const char* text_muted = "#5C5B57";
    const char* text_gold = "#D4A843";
    const char* success = "#2ECC71";
    const char* error = "#E74C3C";
    const char* warning = "#F39C12";
    const char* info = "#3498DB";
    const char* stroke = "#2A2A35";
    const char* stroke_gold = "#D4A84330";

    FontSpec font_main{"Segoe UI", 10};
    FontSpec font_small{"Segoe UI", 9};
    FontSpec font_title{"Segoe UI Semibold", 14};
    FontSpec font_heading{"Segoe UI Semibold", 11};
    FontSpec font_mono{"Consolas", 10};
    FontSpec font_big{"Segoe UI Light", 28};
    FontSpec font_badge{"Segoe UI Semibold", 8};
};

inline constexpr Theme THEME{};

// The STOP button's colour while pressed.
inline constexpr const char* STOP_PRESSED = "#FF6B6B";

// A font of `family` at `point_size`, with fallbacks of the same kind (sans or monospace) and
// the weight its name implies ("Semibold", "Light").
QFont make_font(const char* family, int point_size);
inline QFont make_font(const FontSpec& spec) {
    return make_font(spec.family, spec.point_size);
}

// A colour of the theme ("#RRGGBB" or "#RRGGBBAA", alpha last as the theme writes it).
QColor theme_color(const char* hex);

}  // namespace qex
