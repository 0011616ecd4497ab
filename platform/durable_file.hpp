// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Replacing a file whole or not at all: the new text goes into a temporary file beside it, is
// flushed to the disk, and the temporary file is then renamed over the old one, so a crash or a
// full disk leaves either the old file or the new one, never a mixture.

#include <filesystem>
#include <functional>
#include <string>

namespace qex {

// Writes `text` as `file`. `after_partial_write`, when given, runs once half the text is written
// (where a test ends the process). Throws std::runtime_error with the file and the reason.
void replace_file_durably(const std::filesystem::path& file, const std::string& text,
                          const std::function<void()>& after_partial_write = {});

}  // namespace qex
