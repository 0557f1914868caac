// SPDX-License-Identifier: MIT
/* Linked for lazy binding whatever the platform's default: opened with
   RTLD_LAZY, the loader leaves its PLT slots unbound, which shows that the
   probe process binds lazily at all. Nothing here runs. */
#include <stdio.h>

__attribute__((visibility("default"))) void never_called(const char *text) { puts(text); }
