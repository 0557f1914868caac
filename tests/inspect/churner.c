// SPDX-License-Identifier: MIT
/* Opens the library named by argv[1] once; with "churn", opens and closes
   it in a thread for as long as it runs; with "exec", opens it and starts
   itself again, over and over. Says "ready" once, and ends when its
   standard input does. */
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char *library;

static void *churn(void *unused) {
    (void)unused;
    for (;;) {
        void *h = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
        if (h == NULL) {
            fprintf(stderr, "churner: %s\n", dlerror());
            return NULL;
        }
        dlclose(h);
    }
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    library = argv[1];
    pthread_t thread;
    if (argc > 2 && strcmp(argv[2], "exec") == 0) {
        if (dlopen(library, RTLD_NOW | RTLD_GLOBAL) == NULL) return 1;
        if (argc == 3) {
            printf("ready\n");
            fflush(stdout);
        }
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 0) > 0) return 0; /* its input ended */
        char *again[] = {argv[0], argv[1], argv[2], "again", NULL};
        execv("/proc/self/exe", again);
        return 1;
    }
    if (argc > 2 && strcmp(argv[2], "churn") == 0) {
        if (pthread_create(&thread, NULL, churn, NULL) != 0) return 1;
    } else if (dlopen(library, RTLD_NOW | RTLD_GLOBAL) == NULL) {
        fprintf(stderr, "churner: %s\n", dlerror());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
