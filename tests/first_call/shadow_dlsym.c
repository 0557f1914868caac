// SPDX-License-Identifier: MIT
/* Preloaded after the interposer, this dlsym takes the interposer's lookup of
   "dlopen": it counts those lookups and, when LOADINTERPOSER_SHADOW=null, makes
   them find nothing, leaving a pending error as a failed lookup does. Every
   other lookup goes on to the platform's dlsym. */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "support/symbol.h"

typedef void *(*dlsym_fn)(void *, const char *);
static atomic_uint dlopen_lookups;

/* The platform's dlsym: GLIBC_2.34 in libc on current releases, GLIBC_2.2.5
   in libdl before. */
static dlsym_fn platform_dlsym(void) {
    static dlsym_fn fn;
    if (fn == NULL) fn = (dlsym_fn)as_function(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34"));
    if (fn == NULL) fn = (dlsym_fn)as_function(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5"));
    return fn;
}

__attribute__((visibility("default"))) void *dlsym(void *handle, const char *name) {
    if (strcmp(name, "dlopen") == 0) {
        atomic_fetch_add_explicit(&dlopen_lookups, 1, memory_order_relaxed);
        const char *how = getenv("LOADINTERPOSER_SHADOW");
        if (how != NULL && strcmp(how, "null") == 0)
            return platform_dlsym()(RTLD_DEFAULT, "loadinterposer_shadow_hides_dlopen");
    }
    return platform_dlsym()(handle, name);
}

__attribute__((visibility("default"))) unsigned shadow_dlopen_lookups(void) {
    return atomic_load_explicit(&dlopen_lookups, memory_order_relaxed);
}
