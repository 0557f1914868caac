// SPDX-License-Identifier: MIT
/* A native extension for Node.js that opens the system's libcrypto by name and
   loads OpenSSL's legacy provider through it, as an extension that needs an
   old cipher does. The provider module is opened by libcrypto itself. */
#include <stdio.h>

#include "support/host.h"

__attribute__((visibility("default"))) void *napi_register_module_v1(void *env, void *exports) {
    typedef void *(*provider_load_fn)(void *, const char *);
    (void)env;
    void *crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL);
    printf("opened=%s\n", yes_no(crypto != NULL));
    if (crypto != NULL) {
        const provider_load_fn load = (provider_load_fn)function_symbol(crypto, "OSSL_PROVIDER_load");
        printf("legacy=%s\n", yes_no(load != NULL && load(NULL, "legacy") != NULL));
    }
    fflush(stdout);
    return exports;
}
