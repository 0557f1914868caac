// SPDX-License-Identifier: MIT
/* A process that lies to the inspector about itself: it opens libssl.so.3
   with the global scope, as a plug-in host does, then rewrites its own
   loader data in one way, prints "ready" and waits for its input to close.

     forger unlink     libssl and libcrypto taken out of its link map
     forger redirect   libssl's l_ld pointed at libc's dynamic section
     forger unlink-libc libc taken out of its link map, which OpenSSL binds
     forger leader-exits its main thread ends while another waits, so that
                       /proc shows the process with no memory
     forger adding     r_state left at RT_ADD, as if a dlopen never ended
     forger entries N  N made-up link-map entries appended, each a copy of
                       libc's under a name of its own
     forger maps N DIR N separate mappings of one file with a long name under
                       DIR (its /proc/PID/maps grows by about 4 KiB each)
     forger guest FILE FILE (another machine's program) mapped, as qemu-user
                       maps the program it runs
     forger none       nothing rewritten

   The mappings stay as the loader made them: only what the process says
   about them changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* The loader's own r_debug, as DT_DEBUG gives it: the program's `_r_debug`
   may be a copy made when it was relocated. */
static struct r_debug *loader_debug(void) {
    for (ElfW(Dyn) *d = _DYNAMIC; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_DEBUG) return (struct r_debug *)d->d_un.d_ptr;
    return NULL;
}

static struct link_map *find(const char *name) {
    for (struct link_map *l = loader_debug()->r_map; l != NULL; l = l->l_next)
        if (l->l_name != NULL && strstr(l->l_name, name) != NULL) return l;
    return NULL;
}

/* Ready once the main thread has ended: /proc then shows the process as
   its ended main thread. */
static void *wait_for_input(void *unused) {
    (void)unused;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", (long)getpid());
    for (int i = 0; i < 5000; ++i) {
        char stat[512] = {0};
        FILE *f = fopen(path, "r");
        if (f != NULL) {
            const size_t n = fread(stat, 1, sizeof stat - 1, f);
            fclose(f);
            stat[n] = '\0';
        }
        const char *close = strrchr(stat, ')');
        if (close != NULL && close[1] == ' ' && close[2] == 'Z') break;
        usleep(1000);
    }
    printf("ready\n");
    fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    _exit(0);
}

static void unlink_entry(struct link_map *l) {
    if (l->l_prev != NULL) l->l_prev->l_next = l->l_next;
    if (l->l_next != NULL) l->l_next->l_prev = l->l_prev;
}

int main(int argc, char **argv) {
    if (argc < 2 || loader_debug() == NULL) return 2;
    const char *mode = argv[1];
    if (dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL) == NULL) {
        fprintf(stderr, "forger: %s\n", dlerror());
        return 1;
    }
    struct link_map *ssl = find("libssl.so"), *crypto = find("libcrypto.so"), *libc = find("libc.so");
    if (ssl == NULL || crypto == NULL || libc == NULL) return 1;
    if (strcmp(mode, "unlink") == 0) {
        unlink_entry(ssl);
        unlink_entry(crypto);
    } else if (strcmp(mode, "unlink-libc") == 0) {
        unlink_entry(libc);
    } else if (strcmp(mode, "leader-exits") == 0) {
        pthread_t waiter;
        if (pthread_create(&waiter, NULL, wait_for_input, NULL) != 0) return 1;
        pthread_exit(NULL);
    } else if (strcmp(mode, "redirect") == 0) {
        ssl->l_ld = libc->l_ld;
    } else if (strcmp(mode, "adding") == 0) {
        loader_debug()->r_state = RT_ADD;
    } else if (strcmp(mode, "entries") == 0 && argc > 2) {
        struct link_map *last = ssl;
        while (last->l_next != NULL) last = last->l_next;
        for (long i = 0, n = atol(argv[2]); i < n; ++i) {
            struct link_map *e = calloc(1, sizeof *e);
            char *name = malloc(64);
            if (e == NULL || name == NULL) return 1;
            snprintf(name, 64, "/made/up/lib%ld.so", i);
            e->l_addr = libc->l_addr;
            e->l_name = name;
            e->l_ld = libc->l_ld;
            e->l_prev = last;
            last->l_next = e;
            last = e;
        }
    } else if (strcmp(mode, "maps") == 0 && argc > 3) {
        /* A file under a path of nearly PATH_MAX bytes. */
        if (chdir(argv[3]) != 0) return 1;
        size_t used = strlen(argv[3]);
        while (used + 201 < PATH_MAX - 64) {
            char part[201];
            memset(part, 'd', 200);
            part[200] = '\0';
            if (mkdir(part, 0700) != 0 || chdir(part) != 0) return 1;
            used += 201;
        }
        const int fd = open("mapped", O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ftruncate(fd, 4096) != 0) return 1;
        /* Every other page of a reserved range, so no two mappings merge. */
        const long n = atol(argv[2]);
        char *range = mmap(NULL, (size_t)n * 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (range == MAP_FAILED) return 1;
        for (long i = 0; i < n; ++i)
            if (mmap(range + i * 8192, 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) return 1;
        close(fd);
    } else if (strcmp(mode, "guest") == 0 && argc > 2) {
        const int fd = open(argv[2], O_RDONLY);
        if (fd < 0 || mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 1;
        close(fd);
    } else if (strcmp(mode, "none") != 0) {
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    /* Not through the loader's exit handlers, which check the link map. */
    _exit(0);
}
