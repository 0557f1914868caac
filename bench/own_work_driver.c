// SPDX-License-Identifier: MIT
/* Makes COUNT dlopen calls through the process's own dlopen, with NAME or
   with a name of LENGTH bytes that names no OpenSSL library. Preloaded with
   next_stub alone, the calls go straight to the stub; with the interposer
   ahead of it, through the interposer: the same call site either way, so the
   difference is the interposer's own work. Prints the calls' time in ns.
     own_work_driver COUNT NAME | COUNT --length LENGTH */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) return 2;
    const long count = strtol(argv[1], NULL, 10);
    char *name = argv[2];
    if (argc == 4 && strcmp(argv[2], "--length") == 0) {
        const size_t length = strtoul(argv[3], NULL, 10);
        name = malloc(length + 1);
        if (name == NULL) return 1;
        for (size_t i = 0; i < length; ++i) name[i] = (char)('a' + i % 26);
        name[length] = '\0';
    }
    const long long start = now_ns();
    for (long i = 0; i < count; ++i)
        if (dlopen(name, RTLD_NOW | RTLD_GLOBAL) == NULL) return 1;
    printf("ns=%lld\n", now_ns() - start);
    return 0;
}
