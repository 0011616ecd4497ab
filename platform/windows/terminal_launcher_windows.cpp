// SPDX-License-Identifier: GPL-3.0-or-later
// A companion program in a console window of its own: CreateProcessW with CREATE_NEW_CONSOLE,
// the program by its path and a command line quoted so the child reads back exactly the
// arguments given (no shell in between).

#include "platform/terminal_launcher.hpp"

#include <windows.h>

#include "platform/windows/win32_text.hpp"

namespace qex {

bool launch_in_new_terminal(const std::string& program, const std::vector<std::string>& arguments) {
    const std::wstring path = win32::widen(program);
    std::vector<std::wstring> wide;
    for (const std::string& argument : arguments) wide.push_back(win32::widen(argument));
    std::wstring line = win32::quoted_command_line(path, wide);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                        &startup, &info))
        return false;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

}  // namespace qex
