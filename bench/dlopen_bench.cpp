// Per-call cost on the cheapest dlopen there is: re-opening a library that is
// already loaded, then closing it. Through the interposer (preloaded) against
// libc's dlopen called directly, for a plain name and an OpenSSL name.

#include <dlfcn.h>

#include <cstdio>

#include "ratio_reporter.hpp"
#include "support/preload_self.hpp"

namespace {

using dlopen_fn = void* (*)(const char*, int) noexcept;
dlopen_fn platform_dlopen = nullptr;

constexpr const char* plain_name = "libm.so.6";
constexpr const char* openssl_name = "libcrypto.so.3";

void reopen(benchmark::State& state, dlopen_fn open, const char* name, int mode) {
    for (auto _ : state) {
        void* handle = open(name, mode);
        benchmark::DoNotOptimize(handle);
        if (handle == nullptr) {
            state.SkipWithError("dlopen failed");
            break;
        }
        dlclose(handle);
    }
}

// The platform gets the mode the interposer would hand on, so both sides ask
// the loader for the same thing.
void BM_platform_plain(benchmark::State& s) { reopen(s, platform_dlopen, plain_name, RTLD_NOW); }
void BM_interposed_plain(benchmark::State& s) { reopen(s, &dlopen, plain_name, RTLD_NOW); }
void BM_platform_openssl(benchmark::State& s) {
    reopen(s, platform_dlopen, openssl_name, RTLD_NOW | RTLD_DEEPBIND);
}
void BM_interposed_openssl(benchmark::State& s) {
    reopen(s, &dlopen, openssl_name, RTLD_NOW | RTLD_GLOBAL);
}

BENCHMARK(BM_platform_plain);
BENCHMARK(BM_interposed_plain);
BENCHMARK(BM_platform_openssl);
BENCHMARK(BM_interposed_openssl);

}  // namespace

int main(int argc, char** argv) {
    if (preload_self(argv, "LOADINTERPOSER_BENCH", LOADINTERPOSER_LIBRARY) != 0) return 1;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&dlopen), &info) == 0 || info.dli_fname == nullptr) return 1;
    std::printf("dlopen bound to: %s\n", info.dli_fname);
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    platform_dlopen = reinterpret_cast<dlopen_fn>(dlsym(libc, "dlopen"));
    // Loaded once and kept, so every measured open is a re-open.
    if (platform_dlopen == nullptr || dlopen(plain_name, RTLD_NOW) == nullptr ||
        dlopen(openssl_name, RTLD_NOW) == nullptr) {
        std::fprintf(stderr, "setup failed: %s\n", dlerror());
        return 1;
    }
    return bench::run(argc, argv,
                      {{"re-open libm.so.6: interposed / platform", "BM_interposed_plain", "BM_platform_plain", true},
                       {"re-open libcrypto.so.3: interposed / platform", "BM_interposed_openssl",
                        "BM_platform_openssl", true}});
}
