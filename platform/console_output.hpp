// SPDX-License-Identifier: GPL-3.0-or-later
// The console streams of a program: standard output sent line by line whatever it is connected
// to (a terminal, a pipe, a file), so that a person or a program reading it sees every line as
// soon as it is written, not when a buffer fills or the program ends.
#pragma once

namespace qex {

// Makes standard output line-buffered and standard error unbuffered. Call it first thing in
// main, before anything is written. The C++ streams write through the C streams (they are
// synchronised with them), so std::cout follows.
void make_console_line_buffered();

}  // namespace qex
