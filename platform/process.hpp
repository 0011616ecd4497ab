// SPDX-License-Identifier: GPL-3.0-or-later
// Process-level facilities: the running executable's path, silencing standard error at the
// file-descriptor level (which also silences libraries that write to it directly), the list of
// modules loaded into the process, and a processor feature check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qex {

// Full path of the running executable; nothing when the system cannot say (e.g. /proc is not
// mounted). Never a guess: the program's own files are found only from this path.
std::optional<std::filesystem::path> executable_path();

// The file name of this build's program `name` ("qex" on Linux, "qex.exe" on Windows).
std::string program_file_name(const std::string& name);

// While alive, file descriptor 2 points at the null device; the destructor restores it.
class StderrSilencer {
public:
    StderrSilencer();
    ~StderrSilencer();
    StderrSilencer(const StderrSilencer&) = delete;
    StderrSilencer& operator=(const StderrSilencer&) = delete;

private:
    int _saved_fd = -1;
};

// File paths of the modules (executable and shared libraries) loaded into this process.
std::vector<std::string> loaded_modules();

// True when the processor and the operating system support 256-bit AVX2 instructions.
bool cpu_supports_avx2();

// Sets an environment variable of this process, for this process's libraries and the programs it
// starts; false when the system refused. (On Windows both the system's block, which libraries
// built with another C runtime read, and this C runtime's copy.)
bool set_environment_variable(const std::string& name, const std::string& value);

}  // namespace qex
