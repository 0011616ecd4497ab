// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The interrupt a supervising program sends to a child of its own on Windows: a named
// manual-reset event per process, set by the sender (SupervisedProcess::interrupt) and waited
// for by the child's console interrupt handling. A console control event would reach only the
// processes attached to the sender's console, and the child's console is its own.

#include <windows.h>

#include <string>

namespace qex::win32 {

inline std::wstring interrupt_event_name(DWORD pid) {
    return L"Local\\Corvanta." + std::to_wstring(pid) + L".Interrupt";
}

}  // namespace qex::win32
