// SPDX-License-Identifier: MIT
/* A function found with dlsym. POSIX guarantees that dlsym's object pointer
   converts to a function pointer; ISO C does not, so the bits are copied.
   Cast the result to the function's own type: void (*)(void) converts to any. */
#ifndef LOADINTERPOSER_SYMBOL_H
#define LOADINTERPOSER_SYMBOL_H

#include <dlfcn.h>
#include <string.h>

typedef void (*any_function)(void);

static inline any_function as_function(void *address) {
    any_function fn;
    memcpy(&fn, &address, sizeof fn);
    return fn;
}

static inline any_function function_symbol(void *handle, const char *name) {
    return as_function(dlsym(handle, name));
}

#endif
