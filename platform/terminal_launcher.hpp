// SPDX-License-Identifier: GPL-3.0-or-later
// Starting a program in a new terminal window of its own, detached from this process.
#pragma once

#include <string>
#include <vector>

namespace qex {

// Starts `program` with `arguments` in a new terminal window (the desktop's default terminal,
// else xterm). The program is run directly, never through a shell, so no argument is ever
// interpreted. Returns as soon as the terminal has started, without waiting for it; returns
// false, silently, when no terminal could be started.
bool launch_in_new_terminal(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace qex
