// SPDX-License-Identifier: MIT
/* Shared by the test hosts: each host does one thing a real host does with
   dlopen and prints what the process then looks like as key=value lines, one
   fact per line, which the tests read. Written in C so that a host can also be
   built against another glibc release's headers and libraries. */
#ifndef LOADINTERPOSER_HOST_H
#define LOADINTERPOSER_HOST_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "symbol.h"

typedef void *(*host_dlopen_fn)(const char *, int);
typedef int (*host_int_fn)(void);

static inline const char *yes_no(int b) { return b ? "yes" : "no"; }

/* The pending dlerror() text, or "none". */
static inline const char *pending_error(void) {
    const char *e = dlerror();
    return e != NULL ? e : "none";
}

static inline int number(const char *text) { return (int)strtoul(text, NULL, 0); }

/* Opens a clash fixture with MODE (as hosts open OpenSSL: RTLD_NOW |
   RTLD_GLOBAL), then looks at the scopes: whether its symbols joined the
   global scope, whether the late binder (which binds one of them) can load
   after it, and which definition of the clash symbol the library bound. */
static inline int report_isolation_as(host_dlopen_fn open, const char *path, const char *late_binder, int mode) {
    void *handle = open(path, mode);
    if (handle == NULL) {
        printf("open=fail\nerror=%s\n", pending_error());
        return 1;
    }
    const int global = dlsym(RTLD_DEFAULT, "fixture_marker") != NULL;
    const host_int_fn clash = (host_int_fn)function_symbol(handle, "fixture_clash");
    const int binder = dlopen(late_binder, RTLD_NOW) != NULL;
    printf("global=%s\nlate_binder=%s\nclash=%d\n", yes_no(global), binder ? "loaded" : "refused",
           clash != NULL ? clash() : -1);
    return 0;
}

static inline int report_isolation(host_dlopen_fn open, const char *path, const char *late_binder) {
    return report_isolation_as(open, path, late_binder, RTLD_NOW | RTLD_GLOBAL);
}

static inline int usage(const char *text) {
    fprintf(stderr, "usage: %s\n", text);
    return 2;
}

#endif
