// SPDX-License-Identifier: MIT
/* The isolated library's own dependency. The hosts export a clash_value of
   their own that returns 1, so the value seen inside the library tells which
   scope won: 2 under deep binding, 1 under the usual global-first lookup. */
int clash_value(void) { return 2; }
