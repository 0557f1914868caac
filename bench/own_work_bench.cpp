// The interposer's own work per call: its dlopen handing on to a next dlopen
// that does nothing (next_stub, preloaded after it), against calling that stub
// directly. The difference is the slot read, the name scans, the rewrite and
// the jump.

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "support/preload_self.hpp"

namespace {

using dlopen_fn = void* (*)(const char*, int) noexcept;
dlopen_fn stub = nullptr;

struct name_case {
    const char* label;
    const char* name;
};
constexpr name_case names[] = {
    {"plain", "libm.so.6"},
    {"libcrypto", "libcrypto.so.3"},
    {"libssl_path", "/usr/lib/x86_64-linux-gnu/libssl.so.3"},
    {"long_plain", "/opt/vendor/product/lib/plugins/network/transport/libtransport-plugin.so.12"},
};

void calls(benchmark::State& state, dlopen_fn open, const char* name) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        void* h = open(name, RTLD_NOW | RTLD_GLOBAL);
        benchmark::DoNotOptimize(h);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (preload_self(argv, "LOADINTERPOSER_BENCH",
                            std::string(LOADINTERPOSER_LIBRARY) + ":" + LOADINTERPOSER_NEXT_STUB) != 0)
        return 1;
    const auto address = reinterpret_cast<dlopen_fn (*)()>(dlsym(RTLD_DEFAULT, "next_stub_address"));
    if (address == nullptr) {
        std::fprintf(stderr, "next_stub not preloaded\n");
        return 1;
    }
    stub = address();
    std::vector<bench::comparison> comparisons;
    for (const name_case& c : names) {
        const std::string direct = std::string("BM_stub_direct/") + c.label;
        const std::string through = std::string("BM_interposed_stub/") + c.label;
        benchmark::RegisterBenchmark(direct.c_str(), [n = c.name](benchmark::State& s) { calls(s, stub, n); });
        benchmark::RegisterBenchmark(through.c_str(), [n = c.name](benchmark::State& s) { calls(s, &dlopen, n); });
        comparisons.push_back({std::string("own work, ") + c.name, through, direct, true});
    }
    return bench::run(argc, argv, comparisons);
}
