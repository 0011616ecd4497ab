// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/windows/win32_text.hpp"

#include <shellscalingapi.h>

namespace qex::win32 {

// Converts text between UTF-8 and UTF-16, turns system error codes into readable lines and builds
// quoted command lines. Both converters ask the API for the length first, then fill a string of
// exactly that size; empty input or a failed length query gives an empty string.
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& utf16) {
    if (utf16.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A code without a system message gives n == 0; the text stays empty and becomes "system
    // error" below, so the number is still reported.
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : L"";
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) text.pop_back();
    std::string result = narrow(text);
    if (result.empty()) result = "system error";
    return result + " (error " + std::to_string(code) + ")";
}

namespace {

// One argument as the C runtime's parser reads it back: quoted when it holds a space, a tab or
// a quote (or is empty), backslashes doubled only where they come before a quote.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1: the pairs read back as n backslashes and
        // the last one escapes the quote. One backslash and a quote are thus written as three
        // backslashes and a quote.
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote comes next, so trailing backslashes are doubled; a single one would escape
    // that quote and run this argument into the next.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::wstring quoted_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    std::wstring line;
    append_quoted(line, program);
    for (const std::wstring& argument : arguments) {
        line += L' ';
        append_quoted(line, argument);
    }
    return line;
}

bool make_process_dpi_aware() {
    // The static's initialiser runs on the first call; later calls return that first result.
    static const bool done = SUCCEEDED(SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE));
    return done;
}

}  // namespace qex::win32
