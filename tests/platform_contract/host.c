// SPDX-License-Identifier: MIT
/* The platform's dlopen contract, seen through the interposer.
     host self                          dlopen(NULL) is the main program, and
                                        which glibc the process runs on
     host bad-mode NAME MODE DIRECT     the same rejected call through the
                                        interposer and straight to the
                                        platform with mode DIRECT */
#define _GNU_SOURCE 1
#include <gnu/libc-version.h>
#include <link.h>

#include "support/host.h"

__attribute__((visibility("default"))) int host_marker(void) { return 1; }

static int self(void) {
    void *handle = dlopen(NULL, RTLD_NOW);
    struct link_map *map = NULL;
    const int has_map = handle != NULL && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0;
    printf("main_map=%s\n", yes_no(has_map && map == _r_debug.r_map));
    printf("exe_symbol=%s\n", yes_no(handle != NULL && (host_int_fn)function_symbol(handle, "host_marker") == &host_marker));
    printf("libc=%s\n", gnu_get_libc_version());
    return 0;
}

/* The platform's own dlopen: in libc since glibc 2.34, in libdl before. */
static host_dlopen_fn platform_dlopen(void) {
    static const char *const homes[] = {"libc.so.6", "libdl.so.2"};
    for (unsigned i = 0; i < 2; ++i) {
        void *lib = dlopen(homes[i], RTLD_LAZY | RTLD_NOLOAD);
        const host_dlopen_fn fn = lib != NULL ? (host_dlopen_fn)function_symbol(lib, "dlopen") : NULL;
        if (fn != NULL) return fn;
    }
    return NULL;
}

static int bad_mode(const char *name, int mode, int direct_mode) {
    void *through = dlopen(name, mode);
    char through_error[512];
    snprintf(through_error, sizeof through_error, "%s", pending_error());
    const host_dlopen_fn platform = platform_dlopen();
    if (platform == NULL) {
        printf("platform=absent\n");
        return 1;
    }
    void *direct = platform(name, direct_mode);
    printf("through=%s\ndirect=%s\n", through != NULL ? "handle" : "null", direct != NULL ? "handle" : "null");
    printf("through_error=%s\n", through_error);
    printf("direct_error=%s\n", pending_error());
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "self") == 0) return self();
    if (argc == 5 && strcmp(argv[1], "bad-mode") == 0)
        return bad_mode(argv[2], number(argv[3]), number(argv[4]));
    return usage("host self | bad-mode NAME MODE DIRECT_MODE");
}
