// SPDX-License-Identifier: MIT
/* Preloaded after the interposer into a program that knows nothing of
   OpenSSL (a shell), on any glibc release's loader: at load time it opens
   $INSPECT_OPEN with dlopen, RTLD_NOW | RTLD_GLOBAL, as a host would, and
   with INSPECT_DLMOPEN set also into a new link-map namespace. It binds
   dlopen and dlmopen at their oldest versions, so that the file built here
   loads under glibc 2.31 too (where libdl.so.2, which the interposer needs,
   defines them). */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dlmopen,dlmopen@GLIBC_2.3.4");
__asm__(".symver dlerror,dlerror@GLIBC_2.2.5");

__attribute__((constructor)) static void open_at_load(void) {
    const char *name = getenv("INSPECT_OPEN");
    if (name == NULL) return;
    /* INSPECT_LAZY: RTLD_LAZY, so that lazily linked slots stay unbound. */
    const int mode = (getenv("INSPECT_LAZY") != NULL ? RTLD_LAZY : RTLD_NOW) | RTLD_GLOBAL;
    if (dlopen(name, mode) == NULL) fprintf(stderr, "opener: %s\n", dlerror());
    if (getenv("INSPECT_DLMOPEN") != NULL && dlmopen(LM_ID_NEWLM, name, RTLD_NOW) == NULL)
        fprintf(stderr, "opener: dlmopen: %s\n", dlerror());
}
