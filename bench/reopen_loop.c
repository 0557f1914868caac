// SPDX-License-Identifier: MIT
/* The cheapest dlopen there is, in a fresh process: libm is loaded once, then
   COUNT times opened again and closed. Prints how long the COUNT re-opens
   took, in nanoseconds.
     reopen_loop COUNT */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv) {
    const long count = argc > 1 ? strtol(argv[1], NULL, 10) : 1000;
    if (dlopen("libm.so.6", RTLD_NOW) == NULL) return 1;
    const long long start = now_ns();
    for (long i = 0; i < count; ++i) {
        void *h = dlopen("libm.so.6", RTLD_NOW);
        if (h == NULL) return 1;
        dlclose(h);
    }
    printf("ns=%lld\n", now_ns() - start);
    return 0;
}
