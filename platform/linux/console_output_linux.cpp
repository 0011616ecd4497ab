// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/console_output.hpp"

#include <cstdio>

namespace qex {

void make_console_line_buffered() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace qex
