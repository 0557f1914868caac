// SPDX-License-Identifier: MIT
/* The cheapest possible next dlopen, preloaded after the interposer so that
   what is left of a call's cost is the interposer's own work. */
#include <stddef.h>

typedef void *(*dlopen_fn)(const char *, int);

static char token;

static void *do_nothing(const char *file, int mode) {
    (void)file;
    (void)mode;
    return &token;
}

/* What the interposer finds as the next dlopen. */
void *dlopen(const char *file, int mode) __attribute__((alias("do_nothing")));

/* The same code by its local address, which no preload can interpose, for
   calling it directly as the baseline. */
dlopen_fn next_stub_address(void) { return &do_nothing; }
