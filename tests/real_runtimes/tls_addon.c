// SPDX-License-Identifier: MIT
/* A native extension for Node.js, loaded by process.dlopen, that does what
   many native extensions do: open the system's libssl by name, for global
   use, and make a TLS context through its handle. Node.js carries its own
   OpenSSL and exports its symbols from the executable, so how the system's
   libssl binds decides which OpenSSL does the work. Needs no Node.js headers:
   the runtime calls the one entry point below and takes what it returns as
   the module's exports. */
#include <stdio.h>

#include "support/host.h"

__attribute__((visibility("default"))) void *napi_register_module_v1(void *env, void *exports) {
    typedef const void *(*method_fn)(void);
    typedef void *(*ctx_new_fn)(const void *);
    typedef void (*ctx_free_fn)(void *);
    (void)env;
    void *ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL);
    printf("opened=%s\n", yes_no(ssl != NULL));
    if (ssl != NULL) {
        const method_fn method = (method_fn)function_symbol(ssl, "TLS_method");
        const ctx_new_fn ctx_new = (ctx_new_fn)function_symbol(ssl, "SSL_CTX_new");
        const ctx_free_fn ctx_free = (ctx_free_fn)function_symbol(ssl, "SSL_CTX_free");
        void *ctx = method != NULL && ctx_new != NULL ? ctx_new(method()) : NULL;
        printf("tls_context=%s\n", ctx != NULL ? "created" : "failed");
        if (ctx != NULL && ctx_free != NULL) ctx_free(ctx);
    }
    fflush(stdout);
    return exports;
}
