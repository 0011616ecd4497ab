// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/console_output.hpp"

#include <windows.h>

#include <cstdio>

namespace qex {

void make_console_line_buffered() {
    // The console shows the program's UTF-8 text as such.
    SetConsoleOutputCP(CP_UTF8);
    // The Windows C runtime has no line buffering (_IOLBF means full buffering there): without
    // a buffer every line reaches a console or pipe as it is written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace qex
