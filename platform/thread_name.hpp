// SPDX-License-Identifier: GPL-3.0-or-later
// Naming the calling thread, so that debuggers, `top -H` and error reports show what it is.
#pragma once

#include <string>

namespace qex {

// Names the calling thread (the system keeps at most 15 characters).
void set_current_thread_name(const std::string& name);

// The calling thread's name as the system keeps it.
std::string current_thread_name();

}  // namespace qex
