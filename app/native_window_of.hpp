// SPDX-License-Identifier: GPL-3.0-or-later
// The window system's name for a Qt top-level window, for the platform facilities that act on
// it (dark title bar). 0 when Qt does not run on the native window system (e.g. offscreen).
#pragma once

#include <QGuiApplication>
#include <QWidget>

#include "platform/native_window.hpp"

namespace qex {

inline NativeWindow native_window_of(QWidget* widget) {
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("xcb") && platform != QLatin1String("windows")) return 0;
    return NativeWindow(widget->window()->winId());
}

}  // namespace qex
