// SPDX-License-Identifier: MIT
/* The interposer placed in ways that are easy to get wrong.
     host late LIBRARY global|local via-handle|plain PATH BINDER
                       the interposer loaded late, with dlopen, then PATH
                       opened through its handle or the process's own dlopen
     host ctor         what the ctor_opener fixture's constructor saw
     host fork-open fresh|after-first-call PATH BINDER
                       PATH opened in a forked child */
#include <sys/wait.h>
#include <unistd.h>

#include "support/host.h"

__attribute__((visibility("default"))) int clash_value(void) { return 1; }

static int late(const char *library, const char *scope, const char *how, const char *path,
                const char *binder) {
    const int mode = RTLD_NOW | (strcmp(scope, "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL);
    void *handle = dlopen(library, mode);
    const host_dlopen_fn through = handle != NULL ? (host_dlopen_fn)function_symbol(handle, "dlopen") : NULL;
    if (through == NULL) {
        printf("late=fail\nerror=%s\n", pending_error());
        return 1;
    }
    return report_isolation(strcmp(how, "via-handle") == 0 ? through : dlopen, path, binder);
}

static int constructor_result(void) {
    void **handle = dlsym(RTLD_DEFAULT, "ctor_handle");
    int *global = dlsym(RTLD_DEFAULT, "ctor_saw_global");
    if (handle == NULL || global == NULL) {
        printf("ctor=absent\n");
        return 1;
    }
    printf("ctor_open=%s\nglobal=%s\n", *handle != NULL ? "ok" : "fail", *global < 0 ? "unknown" : yes_no(*global));
    return 0;
}

static int fork_open(const char *when, const char *path, const char *binder) {
    if (strcmp(when, "after-first-call") == 0) dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int rc = report_isolation(dlopen, path, binder);
        fflush(stdout);
        _exit(rc);
    }
    int status = -1;
    waitpid(child, &status, 0);
    printf("child=%s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed");
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 7 && strcmp(argv[1], "late") == 0) return late(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (argc == 2 && strcmp(argv[1], "ctor") == 0) return constructor_result();
    if (argc == 5 && strcmp(argv[1], "fork-open") == 0) return fork_open(argv[2], argv[3], argv[4]);
    return usage("host late LIBRARY global|local via-handle|plain PATH BINDER | ctor |\n"
                 "       fork-open fresh|after-first-call PATH BINDER");
}
