// SPDX-License-Identifier: MIT
// Opens the system's libssl with RTLD_NOW | RTLD_GLOBAL, as a host that wants
// OpenSSL would, and reports what that did to the process's global scope and
// whether the library is usable through its handle. Run it once plainly and
// once with libloadinterposer.so preloaded to see the difference.
//
// After the text for people come the same facts as key=value lines (opened,
// ssl_global, crypto_global, version, tls_context) for programs to read.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct ssl_api {
    using method_fn = const void* (*)();
    using ctx_new_fn = void* (*)(const void*);
    using ctx_free_fn = void (*)(void*);
    using version_fn = const char* (*)(int);

    method_fn tls_method;
    ctx_new_fn ctx_new;
    ctx_free_fn ctx_free;
    version_fn version;
};

template <typename Fn>
Fn lookup(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// The facts as they are found, printed for programs once the text is done.
struct facts {
    const char* opened = "no";
    const char* ssl_global = "unknown";
    const char* crypto_global = "unknown";
    const char* version = "unknown";
    const char* tls_context = "unknown";

    int print(int status) const {
        std::printf("opened=%s\nssl_global=%s\ncrypto_global=%s\nversion=%s\ntls_context=%s\n", opened,
                    ssl_global, crypto_global, version, tls_context);
        return status;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "libssl.so.3";
    const char* label = argc > 2 ? argv[2] : "this process";

    facts found;
    std::printf("[%s] dlopen(\"%s\", RTLD_NOW | RTLD_GLOBAL)\n", label, name);
    void* handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        std::printf("  opened:                       no (%s)\n", dlerror());
        return found.print(EXIT_FAILURE);
    }
    found.opened = "yes";
    std::printf("  opened:                       yes\n");

    // RTLD_DEFAULT searches the global scope: what objects loaded later would
    // bind to.
    found.ssl_global = yes_no(dlsym(RTLD_DEFAULT, "SSL_CTX_new") != nullptr);
    found.crypto_global = yes_no(dlsym(RTLD_DEFAULT, "OpenSSL_version") != nullptr);
    std::printf("  SSL_CTX_new in global scope:  %s\n", found.ssl_global);
    std::printf("  OpenSSL_version in global:    %s\n", found.crypto_global);

    const ssl_api api{
        lookup<ssl_api::method_fn>(handle, "TLS_method"),
        lookup<ssl_api::ctx_new_fn>(handle, "SSL_CTX_new"),
        lookup<ssl_api::ctx_free_fn>(handle, "SSL_CTX_free"),
        lookup<ssl_api::version_fn>(handle, "OpenSSL_version"),
    };
    if (api.tls_method == nullptr || api.ctx_new == nullptr || api.ctx_free == nullptr ||
        api.version == nullptr) {
        std::printf("  usable through its handle:    no\n");
        return found.print(EXIT_FAILURE);
    }
    found.version = api.version(0);
    std::printf("  version through its handle:   %s\n", found.version);
    void* ctx = api.ctx_new(api.tls_method());
    found.tls_context = ctx != nullptr ? "created" : "failed";
    std::printf("  TLS context through handle:   %s\n\n", found.tls_context);
    if (ctx == nullptr) return found.print(EXIT_FAILURE);
    api.ctx_free(ctx);
    return found.print(EXIT_SUCCESS);
}
