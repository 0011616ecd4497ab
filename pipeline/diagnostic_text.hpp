// SPDX-License-Identifier: GPL-3.0-or-later
// Console pieces the diagnostics share: their rules, title banner and words for outcomes.
#pragma once

#include <ostream>
#include <string>

namespace qex::diagnostic_text {

inline const std::string BANNER_RULE(60, '=');
inline const std::string TABLE_RULE = "  " + std::string(56, '=');
inline const std::string TABLE_THIN_RULE = "  " + std::string(56, '-');

inline const char* truth(bool value) { return value ? "True" : "False"; }

inline const char* verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

inline void print_title(std::ostream& out, const std::string& title) {
    out << "\n" << BANNER_RULE << "\n" << title << "\n" << BANNER_RULE << "\n";
}

}  // namespace qex::diagnostic_text
