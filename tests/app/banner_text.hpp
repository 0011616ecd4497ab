// SPDX-License-Identifier: GPL-3.0-or-later
// The launcher's banner as the program prints it, for the tests that read its output.
#pragma once

#include <string>

namespace qex::test {

inline const std::string CORVANTA_BANNER =
    "\n"
    "    ============================================================\n"
    "      CORVANTA v1.0.0\n"
    "    ============================================================\n"
    "    \n";

}  // namespace qex::test
