// SPDX-License-Identifier: MIT
/* Opens a plug-in through a host library with its own run path.
     host plugin runpath|rpath bare|origin */
#include "support/host.h"

void *runpath_open_bare(void);
void *runpath_open_origin(void);
void *rpath_open_bare(void);
void *rpath_open_origin(void);

int main(int argc, char **argv) {
    if (argc != 4 || strcmp(argv[1], "plugin") != 0)
        return usage("host plugin runpath|rpath bare|origin");
    const int rpath = strcmp(argv[2], "rpath") == 0;
    const int origin = strcmp(argv[3], "origin") == 0;
    void *handle = rpath ? (origin ? rpath_open_origin() : rpath_open_bare())
                         : (origin ? runpath_open_origin() : runpath_open_bare());
    if (handle == NULL) {
        printf("plugin=missing\nerror=%s\n", pending_error());
        return 0;
    }
    const host_int_fn id = (host_int_fn)function_symbol(handle, "searched_plugin_id");
    printf("plugin=found\nid=%d\n", id != NULL ? id() : -1);
    return 0;
}
