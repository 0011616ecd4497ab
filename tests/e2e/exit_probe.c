// SPDX-License-Identifier: GPL-3.0-or-later
/* Preloaded into the program by the exit tests. Its destructor runs when the process ends
 * through exit(), as it does on returning from main, and not when it ends through _Exit; it then
 * leaves a marker file (path in QEX_EXIT_PROBE_MARKER). */
#include <stdio.h>
#include <stdlib.h>

__attribute__((destructor)) static void leave_marker(void) {
    const char* marker = getenv("QEX_EXIT_PROBE_MARKER");
    if (marker == NULL) return;
    FILE* f = fopen(marker, "w");
    if (f != NULL) fclose(f);
}
