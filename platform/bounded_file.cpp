// SPDX-License-Identifier: GPL-3.0-or-later
// What every platform's bounded reader shares: the limit in words.

#include "platform/bounded_file.hpp"

namespace qex {

std::string size_limit_text(std::size_t bytes) {
    constexpr std::size_t MIB = std::size_t(1) << 20;
    if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace qex
