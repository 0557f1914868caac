// SPDX-License-Identifier: MIT
// The whole job in a fresh process: open the system's libssl, find what a TLS
// client needs through the handle, create and free a TLS context. Prints how
// long that took in this process, in nanoseconds.
//   tls_job dlopen    dlopen with RTLD_NOW | RTLD_GLOBAL (the interposer,
//                     when preloaded, makes it local and deep-bound)
//   tls_job deepbind  dlopen with RTLD_NOW | RTLD_DEEPBIND: a host that
//                     isolates OpenSSL itself, the limit for the interposer
//   tls_job dlmopen   a new link-map namespace, the other way to isolate

#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace {
long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
    const char* how = argc > 1 ? argv[1] : "dlopen";
    const long long start = now_ns();
    void* ssl = std::strcmp(how, "dlmopen") == 0    ? dlmopen(LM_ID_NEWLM, "libssl.so.3", RTLD_NOW)
                : std::strcmp(how, "deepbind") == 0 ? dlopen("libssl.so.3", RTLD_NOW | RTLD_DEEPBIND)
                                                    : dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL);
    if (ssl == nullptr) {
        std::fprintf(stderr, "tls_job: %s\n", dlerror());
        return 1;
    }
    const auto method = reinterpret_cast<const void* (*)()>(dlsym(ssl, "TLS_client_method"));
    const auto ctx_new = reinterpret_cast<void* (*)(const void*)>(dlsym(ssl, "SSL_CTX_new"));
    const auto ctx_free = reinterpret_cast<void (*)(void*)>(dlsym(ssl, "SSL_CTX_free"));
    if (method == nullptr || ctx_new == nullptr || ctx_free == nullptr) return 1;
    void* ctx = ctx_new(method());
    if (ctx == nullptr) return 1;
    ctx_free(ctx);
    std::printf("ns=%lld\n", now_ns() - start);
    return 0;
}
