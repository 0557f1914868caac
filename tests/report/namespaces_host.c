// SPDX-License-Identifier: MIT
/* Opens a plug-in that needs libssl into namespace 0, as Python's ssl module
   comes in, and libssl again into a namespace of its own with dlmopen: two
   copies of one file, each its own object. */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: namespaces_host PLUGIN\n");
        return 2;
    }
    void *plugin = dlopen(argv[1], RTLD_NOW);
    void *apart = dlmopen(LM_ID_NEWLM, "libssl.so.3", RTLD_NOW);
    printf("plugin=%s\napart=%s\n", plugin ? "yes" : "no", apart ? "yes" : "no");
    return plugin != NULL && apart != NULL ? 0 : 1;
}
