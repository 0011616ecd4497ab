// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/theme.hpp"

#include <QStringList>

namespace qex {

// Turns the theme's plain strings and point sizes into Qt fonts and colours; the requested family
// stays first in the list, so the fallbacks count only where it is missing.
QFont make_font(const char* family, int point_size) {
    const QString name = QString::fromLatin1(family);
    QStringList families{name};
    QFont font;
    if (name == QLatin1String("Consolas")) {
        families << QStringLiteral("DejaVu Sans Mono") << QStringLiteral("Noto Mono")
                 << QStringLiteral("Liberation Mono");
        font.setStyleHint(QFont::Monospace);
    } else {
        families << QStringLiteral("Segoe UI") << QStringLiteral("Noto Sans")
                 << QStringLiteral("DejaVu Sans");
        font.setStyleHint(QFont::SansSerif);
    }
    if (name.endsWith(QLatin1String("Semibold"))) font.setWeight(QFont::DemiBold);
    if (name.endsWith(QLatin1String("Light"))) font.setWeight(QFont::Light);
    // "Segoe UI" is also one of the fallbacks, so asking for it would otherwise list it twice.
    families.removeDuplicates();
    font.setFamilies(families);
    font.setPointSize(point_size);
    return font;
}

QColor theme_color(const char* hex) {
    const QString text = QString::fromLatin1(hex);
    if (text.size() == 9) {  // #RRGGBBAA
        // Qt reads nine characters as #AARRGGBB, so alpha is split off: "#D4A84340" becomes
        // #D4A843 with alpha 0x40 = 64.
        QColor color(text.left(7));
        color.setAlpha(text.mid(7, 2).toInt(nullptr, 16));
        return color;
    }
    return QColor(text);
}

}  // namespace qex
