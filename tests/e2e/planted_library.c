// SPDX-License-Identifier: GPL-3.0-or-later
/* A library file planted where the program must never look for its own: its constructor leaves
 * a marker file (path in QEX_PLANTED_MARKER) when anything loads it. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void leave_marker(void) {
    const char* marker = getenv("QEX_PLANTED_MARKER");
    if (marker == NULL) return;
    FILE* f = fopen(marker, "w");
    if (f != NULL) fclose(f);
}

const char* turbo_version(void) { return "4.0.0"; }
