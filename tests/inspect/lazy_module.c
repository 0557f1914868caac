// SPDX-License-Identifier: MIT
/* A module, by its directory (ossl-modules), linked for lazy binding: its
   calls into the C library go through PLT slots that stay unbound until the
   function runs, and nothing here runs it. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((visibility("default"))) long never_called(const char *text) {
    puts(text);
    return atol(text) + strtol(text, NULL, 16) + (getenv(text) != NULL);
}
