// SPDX-License-Identifier: GPL-3.0-or-later
// corvanta: the program's default entry.
#include "app/launcher.hpp"
#include "platform/console_output.hpp"

int main(int argc, char** argv) {
    qex::make_console_line_buffered();  // every line reaches a pipe or a file as it is written
    return qex::run_launcher(argc, argv);
}
