// SPDX-License-Identifier: MIT
/* The process's first dlopen calls.
     host first-null MODE         the first call has a null name (recorder)
     host race THREADS SEED       many threads make the first calls at once,
                                  each with its own name and mode (recorder)
     host lookups TIMES NAME      repeated opens under the dlsym shadow */
#include <pthread.h>
#include <stdint.h>

#include "support/host.h"
#include "support/recorder.h"

static int first_null(int mode) {
    void *handle = dlopen(NULL, mode);
    const recorder_count_fn count = find_recorder_count();
    const recorder_calls_fn calls = find_recorder_calls();
    if (count == NULL || calls == NULL) {
        printf("recorder=absent\n");
        return 1;
    }
    const struct recorded_call *c = &calls()[0];
    printf("calls=%u\nfile=%s\nmode=0x%x\nhandle=%s\n", count(), c->file == NULL ? "null" : c->file,
           (unsigned)c->mode, handle == c->handle ? "same" : "other");
    return 0;
}

static uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

enum { max_threads = 256 };

struct racer {
    pthread_barrier_t *start;
    char name[64];
    int mode;
    void *handle;
};

static void *race_one(void *arg) {
    struct racer *r = arg;
    pthread_barrier_wait(r->start);
    r->handle = dlopen(r->name, r->mode);
    return NULL;
}

/* Every thread's name is its own copy, so the recorded name pointer tells
   which thread a call came from. Prints one line per thread, as the recorder
   saw its call: the name and mode it asked with, the mode that reached the
   next dlopen, and whether its handle came back unchanged. */
static int race(unsigned threads, uint64_t seed) {
    static const char *const names[] = {
        "libssl.so.3", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "libm.so.6", "libssl3.so",
        "/opt/x/libssl.so.d/plugin.so", "libcrypt.so.1", "LIBSSL.SO", "libcrypto.so",
    };
    static const int common_modes[] = {0x102, 0x101, 0x2, 0x1, 0x106, 0x1102, 0xA};
    static struct racer racers[max_threads];
    if (threads == 0 || threads > max_threads) return usage("race THREADS: 1 to 256");
    pthread_barrier_t start;
    pthread_barrier_init(&start, NULL, threads);
    pthread_t ids[max_threads];
    for (unsigned i = 0; i < threads; ++i) {
        const uint64_t r = mix(seed * 1000003u + i);
        racers[i].start = &start;
        snprintf(racers[i].name, sizeof racers[i].name, "%s", names[r % (sizeof names / sizeof *names)]);
        racers[i].mode = (r >> 8) % 4 == 0 ? (int)(uint32_t)(r >> 32)
                                           : common_modes[(r >> 16) % (sizeof common_modes / sizeof *common_modes)];
    }
    for (unsigned i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, race_one, &racers[i]);
    for (unsigned i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
    pthread_barrier_destroy(&start);

    const recorder_count_fn count = find_recorder_count();
    const recorder_calls_fn calls = find_recorder_calls();
    if (count == NULL || calls == NULL) {
        printf("recorder=absent\n");
        return 1;
    }
    const unsigned n = count();
    unsigned unmatched = 0;
    printf("calls=%u\n", n);
    for (unsigned k = 0; k < n; ++k) {
        const struct recorded_call *c = &calls()[k];
        unsigned i = 0;
        while (i < threads && c->file != racers[i].name) ++i;
        if (i == threads) {
            ++unmatched;
            continue;
        }
        printf("thread=%u %s 0x%x 0x%x %s\n", i, racers[i].name, (unsigned)racers[i].mode, (unsigned)c->mode,
               racers[i].handle == c->handle ? "same" : "other");
    }
    printf("unmatched=%u\n", unmatched);
    return 0;
}

static int lookups(unsigned times, const char *name) {
    typedef unsigned (*counter_fn)(void);
    for (unsigned i = 0; i < times; ++i) {
        void *handle = dlopen(name, RTLD_NOW);
        printf("result=%s\n", handle != NULL ? "handle" : "null");
        if (handle == NULL) printf("error=%s\n", pending_error());
    }
    const counter_fn counter = (counter_fn)function_symbol(RTLD_DEFAULT, "shadow_dlopen_lookups");
    printf("lookups=%d\n", counter != NULL ? (int)counter() : -1);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "first-null") == 0) return first_null(number(argv[2]));
    if (argc == 4 && strcmp(argv[1], "race") == 0)
        return race((unsigned)number(argv[2]), strtoull(argv[3], NULL, 0));
    if (argc == 4 && strcmp(argv[1], "lookups") == 0) return lookups((unsigned)number(argv[2]), argv[3]);
    return usage("host first-null MODE | race THREADS SEED | lookups TIMES NAME");
}
