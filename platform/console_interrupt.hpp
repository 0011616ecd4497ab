// SPDX-License-Identifier: GPL-3.0-or-later
// Catching the console interrupt (Ctrl+C) for a stretch of the program, so that a loop can end
// in an orderly way instead of the process being killed.
//
// While a ConsoleInterruptScope lives, an interrupt only sets a flag that any thread may read;
// when the scope ends the previous behaviour (normally: end the process) is restored. Scopes
// nest: an inner scope (the display loop's inside the whole run's) shares the outer one's flag,
// and only the outermost one installs and restores the handler.
#pragma once

namespace qex {

class ConsoleInterruptScope {
public:
    ConsoleInterruptScope();
    ~ConsoleInterruptScope();
    ConsoleInterruptScope(const ConsoleInterruptScope&) = delete;
    ConsoleInterruptScope& operator=(const ConsoleInterruptScope&) = delete;

    // True once an interrupt has arrived during this scope.
    bool interrupted() const;
};

}  // namespace qex
