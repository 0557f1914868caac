// SPDX-License-Identifier: MIT
/* A host that calls no dlopen of its own (its plug-ins would): the linker's
   --as-needed, a default of Debian 12's GCC, drops a library
   nothing refers to, so only the link flags keep the interposer. Reports
   whether it stands ahead of libc in the global scope. */
#include <link.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int interposer_seen = 0;
    for (const struct link_map *m = _r_debug.r_map; m != NULL; m = m->l_next) {
        if (strstr(m->l_name, "libloadinterposer.so") != NULL) interposer_seen = 1;
        if (strstr(m->l_name, "/libc.so.6") != NULL) break;
    }
    printf("quiet_host interposer_first=%s\n", interposer_seen ? "yes" : "no");
    return 0;
}
