// SPDX-License-Identifier: MIT
// The interposed dlopen: OpenSSL's libraries are opened with local scope and
// deep binding; every call, rewritten or not, goes on to the next dlopen in
// lookup order as a tail call, so the platform still sees the host's call site
// as the caller (run path, $ORIGIN and namespace stay the host's).

#include <dlfcn.h>
#include <string.h>

#include <atomic>

namespace {

// glibc declares dlopen noexcept in C++; the pointer type must say so too, or
// the compiler wraps the hand-off in a call with clean-up instead of a jump.
using dlopen_fn = void* (*)(const char* file, int mode) noexcept;

static_assert(std::atomic<dlopen_fn>::is_always_lock_free);

// Must stay a jump: glibc attributes the call to the object its return
// address lies in. Where the compiler can guarantee a tail call, it is asked
// to; elsewhere the build compiles this file optimised in every configuration
// and a test reads the machine code.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::musttail)
#define LOADINTERPOSER_TAIL_CALL [[clang::musttail]]
#elif __has_cpp_attribute(gnu::musttail)
#define LOADINTERPOSER_TAIL_CALL [[gnu::musttail]]
#endif
#endif
#ifndef LOADINTERPOSER_TAIL_CALL
#define LOADINTERPOSER_TAIL_CALL
#endif

constexpr int isolating_clear = RTLD_GLOBAL;
constexpr int isolating_set = RTLD_DEEPBIND;

}  // namespace

extern "C" {

// The next dlopen after this library. Filled by the first call, never cleared.
// C linkage keeps the plain name in the symbol table; the export list keeps it
// out of the dynamic one.
[[gnu::visibility("hidden")]] constinit std::atomic<dlopen_fn> dlopen_libc{nullptr};

[[gnu::visibility("default")]] void* dlopen(const char* file, int mode) noexcept {
    dlopen_fn next = dlopen_libc.load(std::memory_order_acquire);
    if (next == nullptr) [[unlikely]] {
        // Racing first calls all find the same address, so a duplicate store
        // is harmless and no lock is needed.
        next = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
        if (next == nullptr) {
            // No next dlopen: fail as dlopen fails, with dlsym's reason left
            // for dlerror, and look again on the next call.
            return nullptr;
        }
        dlopen_libc.store(next, std::memory_order_release);
    }

    if (file != nullptr &&
        (strstr(file, "libcrypto.so") != nullptr || strstr(file, "libssl.so") != nullptr)) {
        mode = (mode & ~isolating_clear) | isolating_set;
    }

    LOADINTERPOSER_TAIL_CALL return next(file, mode);
}

}  // extern "C"
