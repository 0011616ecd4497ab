// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/readable_notifier.hpp"

#ifdef _WIN32
#include <QWinEventNotifier>
#else
#include <QSocketNotifier>
#endif

namespace qex {

// Wraps the platform's own Qt notifier as a child object and passes its activation on as this
// class's signal, so users connect in the same way on both platforms.
ReadableNotifier::ReadableNotifier(std::intptr_t signal, QObject* parent) : QObject(parent), _signal(signal) {
#ifdef _WIN32
    auto* notifier = new QWinEventNotifier(reinterpret_cast<Qt::HANDLE>(signal), this);
    connect(notifier, &QWinEventNotifier::activated, this, &ReadableNotifier::activated);
    _notifier = notifier;
#else
    auto* notifier = new QSocketNotifier(qintptr(signal), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ReadableNotifier::activated);
    _notifier = notifier;
#endif
}

void ReadableNotifier::stop() {
    if (!_notifier) return;
#ifdef _WIN32
    static_cast<QWinEventNotifier*>(_notifier)->setEnabled(false);
#else
    static_cast<QSocketNotifier*>(_notifier)->setEnabled(false);
#endif
    // The child notifier itself lives on until this object is destroyed; the null pointer makes a
    // second stop() return at once.
    _notifier->disconnect(this);
    _notifier = nullptr;
}

}  // namespace qex
