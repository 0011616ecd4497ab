// SPDX-License-Identifier: GPL-3.0-or-later
// Watches one of a SupervisedProcess's readable signals from the Qt event loop: a descriptor on
// Linux (QSocketNotifier), an event handle on Windows (QWinEventNotifier; Qt's socket notifier
// there takes sockets only). `activated` is emitted on the owner's thread.
//
// Thread contract: made, used and destroyed on one thread with an event loop.
#pragma once

#include <cstdint>

#include <QObject>

namespace qex {

class ReadableNotifier : public QObject {
    Q_OBJECT
public:
    explicit ReadableNotifier(std::intptr_t signal, QObject* parent = nullptr);
    std::intptr_t signal() const { return _signal; }
    // Stops watching (safe while `activated` is being handled; the object may then go later).
    void stop();

signals:
    void activated();

private:
    std::intptr_t _signal;
    QObject* _notifier = nullptr;
};

}  // namespace qex
