// SPDX-License-Identifier: MIT
// Defines dlopen ahead of the interposer and hands every call on to the next
// definition, as a sanitizer runtime's interceptor does: the process's calls
// still reach the interposer, through this library.
#include <dlfcn.h>

void* dlopen(const char* file, int mode) {
    void* (*next)(const char*, int);
    *(void**)&next = dlsym(RTLD_NEXT, "dlopen");
    return next(file, mode);
}
