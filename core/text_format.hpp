// SPDX-License-Identifier: GPL-3.0-or-later
// printf-style formatting into a std::string, as long as the text needs (nothing is cut). Fixed
// decimals are rounded from the exact binary value, ties to even, as glibc's printf does: the
// console's figures are written through this.
#pragma once

#include <cstdarg>
#include <string>

// The formats are C99's, also on mingw-w64 (built with __USE_MINGW_ANSI_STDIO), whose compiler
// would otherwise check them against Microsoft's printf.
#if defined(__MINGW32__)
#define QEX_PRINTF_FORMAT gnu_printf
#else
#define QEX_PRINTF_FORMAT printf
#endif

namespace qex {

std::string strprintf(const char* pattern, ...) __attribute__((format(QEX_PRINTF_FORMAT, 1, 2)));
std::string vstrprintf(const char* pattern, va_list args) __attribute__((format(QEX_PRINTF_FORMAT, 1, 0)));

}  // namespace qex
