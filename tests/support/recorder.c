// SPDX-License-Identifier: MIT
/* Stands in for the platform's dlopen, preloaded after the interposer: records
   the name pointer and mode that reach it and returns a token handle that is
   unique per call, so a test can see exactly what the interposer handed on. */
#include <stdatomic.h>

#include "recorder.h"

enum { capacity = 1u << 17 };
static struct recorded_call calls[capacity];
static char tokens[capacity];
static atomic_uint next_slot;
static atomic_uint completed;

__attribute__((visibility("default"))) void *dlopen(const char *file, int mode) {
    const unsigned slot = atomic_fetch_add_explicit(&next_slot, 1, memory_order_relaxed);
    if (slot >= capacity) return 0;
    calls[slot] = (struct recorded_call){file, mode, &tokens[slot]};
    atomic_fetch_add_explicit(&completed, 1, memory_order_release);
    return &tokens[slot];
}

__attribute__((visibility("default"))) unsigned recorder_count(void) {
    return atomic_load_explicit(&completed, memory_order_acquire);
}

__attribute__((visibility("default"))) const struct recorded_call *recorder_calls(void) { return calls; }
