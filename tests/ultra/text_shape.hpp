// SPDX-License-Identifier: GPL-3.0-or-later
// Matching console lines against a shape: '#' is one digit, '~' one or more digits, '_' a digit or
// a blank (the padding of a right-aligned figure); every other character stands for itself.
#pragma once

#include <cctype>
#include <string>

namespace qex::test {

inline bool shape_matches(const std::string& text, const std::string& shape, size_t t = 0, size_t s = 0) {
    for (; s < shape.size(); ++s, ++t) {
        const char want = shape[s];
        if (want == '~') {
            if (t >= text.size() || !std::isdigit(static_cast<unsigned char>(text[t]))) return false;
            while (t + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[t + 1]))) ++t;
            continue;
        }
        if (t >= text.size()) return false;
        const char got = text[t];
        const bool digit = std::isdigit(static_cast<unsigned char>(got)) != 0;
        if (want == '#' ? !digit : want == '_' ? !(digit || got == ' ') : got != want) return false;
    }
    return t == text.size();
}

}  // namespace qex::test
