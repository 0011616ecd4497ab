// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/text_format.hpp"

#include <cstdio>

namespace qex {

// Formats in two passes, one to measure and one to write. The measuring pass runs on a copy
// because vsnprintf uses up the va_list it is given.
std::string vstrprintf(const char* pattern, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int size = std::vsnprintf(nullptr, 0, pattern, measure);
    va_end(measure);
    if (size <= 0) return std::string();
    std::string text(static_cast<size_t>(size), '\0');
    // The extra one is for the terminator, which lands on the string's own: "abc" passes 4.
    std::vsnprintf(text.data(), text.size() + 1, pattern, args);
    return text;
}

std::string strprintf(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    std::string text = vstrprintf(pattern, args);
    va_end(args);
    return text;
}

}  // namespace qex
