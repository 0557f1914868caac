// SPDX-License-Identifier: MIT
/* A host library with a run path of its own (DT_RUNPATH or DT_RPATH, chosen
   by the build). The plug-in it opens lives only in that run path, so it is
   found only when the platform treats this library, not the interposer, as
   the caller of dlopen. PATH_KIND names the functions after the kind. */
#include <dlfcn.h>

#define JOIN(a, b) a##b
#define NAMED(kind, what) JOIN(kind, what)

void *NAMED(PATH_KIND, _open_bare)(void) { return dlopen("libsearched_plugin.so", RTLD_NOW); }

void *NAMED(PATH_KIND, _open_origin)(void) {
    return dlopen("$ORIGIN/" PLUGIN_DIR "/libsearched_plugin.so", RTLD_NOW);
}
