// SPDX-License-Identifier: MIT
/* Opens libraries the way hosts open OpenSSL and reports the scopes.
     host isolation PATH BINDER [local] RTLD_NOW | RTLD_GLOBAL (or
                                        RTLD_NOW | RTLD_LOCAL), then look
     host promote PATH global|local
                                    open, then RTLD_NOLOAD | RTLD_GLOBAL
     host inner-open LOADER TARGET      LOADER opens TARGET itself
     host openssl NAME                  a real libssl, RTLD_NOW | RTLD_GLOBAL,
                                        then a TLS context through its handle */
#include "support/host.h"

/* The executable's own definition of the clash symbol (see clash_dep.c). */
__attribute__((visibility("default"))) int clash_value(void) { return 1; }

/* The platform honours RTLD_NOLOAD | RTLD_GLOBAL by promoting a loaded
   library into the global scope. */
static int promote(const char *path, const char *first) {
    const int mode = RTLD_NOW | (strcmp(first, "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL);
    void *handle = dlopen(path, mode);
    void *again = dlopen(path, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
    printf("same=%s\nglobal=%s\n", yes_no(handle != NULL && again == handle),
           yes_no(dlsym(RTLD_DEFAULT, "fixture_marker") != NULL));
    return 0;
}

/* A library opened through the interposer opens another one itself, as
   libcrypto does with its provider modules. */
static int inner_open(const char *loader, const char *target) {
    typedef void *(*inner_fn)(const char *);
    void *handle = dlopen(loader, RTLD_NOW);
    const inner_fn open = handle != NULL ? (inner_fn)function_symbol(handle, "inner_open") : NULL;
    if (open == NULL || open(target) == NULL) {
        printf("inner=fail\nerror=%s\n", pending_error());
        return 1;
    }
    printf("inner=ok\nglobal=%s\n", yes_no(dlsym(RTLD_DEFAULT, "fixture_marker") != NULL));
    return 0;
}

/* What a host that wants OpenSSL does: open libssl for global use, then use
   it through its handle, down to a created TLS context. */
static int openssl(const char *name) {
    typedef const void *(*method_fn)(void);
    typedef void *(*ctx_new_fn)(const void *);
    typedef void (*ctx_free_fn)(void *);
    typedef const char *(*version_fn)(int);
    void *handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (handle == NULL) {
        printf("open=fail\nerror=%s\n", pending_error());
        return 1;
    }
    printf("ssl_global=%s\n", yes_no(dlsym(RTLD_DEFAULT, "SSL_CTX_new") != NULL));
    printf("crypto_global=%s\n", yes_no(dlsym(RTLD_DEFAULT, "OpenSSL_version") != NULL));
    const method_fn method = (method_fn)function_symbol(handle, "TLS_method");
    const ctx_new_fn ctx_new = (ctx_new_fn)function_symbol(handle, "SSL_CTX_new");
    const ctx_free_fn ctx_free = (ctx_free_fn)function_symbol(handle, "SSL_CTX_free");
    const version_fn version = (version_fn)function_symbol(handle, "OpenSSL_version");
    if (method == NULL || ctx_new == NULL || ctx_free == NULL || version == NULL) {
        printf("usable=no\n");
        return 1;
    }
    printf("version=%s\n", version(0));
    void *ctx = ctx_new(method());
    printf("tls_context=%s\n", ctx != NULL ? "created" : "failed");
    if (ctx != NULL) ctx_free(ctx);
    return ctx != NULL ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "isolation") == 0) return report_isolation(dlopen, argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "isolation") == 0 && strcmp(argv[4], "local") == 0)
        return report_isolation_as(dlopen, argv[2], argv[3], RTLD_NOW | RTLD_LOCAL);
    if (argc == 4 && strcmp(argv[1], "promote") == 0) return promote(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "inner-open") == 0) return inner_open(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "openssl") == 0) return openssl(argv[2]);
    return usage("host isolation PATH BINDER [local] | promote PATH global|local | inner-open LOADER TARGET |\n"
                 "       openssl NAME");
}
