// SPDX-License-Identifier: GPL-3.0-or-later
// printf-style formatting into a std::string, as long as the text needs (nothing is cut). Fixed
// decimals are rounded from the exact binary value, ties to even, as glibc's printf does: the
// console's figures are written through this.
#pragma once

#include <cstdarg>
#include <string>

namespace qex {

std::string strprintf(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* pattern, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace qex
