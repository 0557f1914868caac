// SPDX-License-Identifier: MIT
/* What the recorder keeps of each dlopen call that reaches it, and how a host
   or test finds it when it is preloaded. C and C++ alike. */
#ifndef LOADINTERPOSER_RECORDER_H
#define LOADINTERPOSER_RECORDER_H

#include "symbol.h"

struct recorded_call {
    const char *file;
    int mode;
    void *handle;
};

typedef unsigned (*recorder_count_fn)(void);
typedef const struct recorded_call *(*recorder_calls_fn)(void);

/* The preloaded recorder's entry points, or null when it is not preloaded. */
static inline recorder_count_fn find_recorder_count(void) {
    return (recorder_count_fn)function_symbol(RTLD_DEFAULT, "recorder_count");
}
static inline recorder_calls_fn find_recorder_calls(void) {
    return (recorder_calls_fn)function_symbol(RTLD_DEFAULT, "recorder_calls");
}

#endif
