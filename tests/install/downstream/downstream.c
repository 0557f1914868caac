// SPDX-License-Identifier: MIT
/* A host linked with the interposer as a needed library: reports whether the
   interposer stands ahead of libc in its global scope, then opens the system's
   libssl for global use and reports whether it joined the global scope. */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int interposer_seen = 0;
    int interposer_first = 0;
    for (const struct link_map *m = _r_debug.r_map; m != NULL; m = m->l_next) {
        if (strstr(m->l_name, "libloadinterposer.so") != NULL) interposer_seen = 1;
        if (strstr(m->l_name, "/libc.so.6") != NULL) {
            interposer_first = interposer_seen;
            break;
        }
    }
    printf("interposer_first=%s\n", interposer_first ? "yes" : "no");
    void *handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL);
    if (handle == NULL) {
        printf("open=fail\nerror=%s\n", dlerror());
        return 1;
    }
    printf("ssl_global=%s\n", dlsym(RTLD_DEFAULT, "SSL_CTX_new") != NULL ? "yes" : "no");
    return 0;
}
