// SPDX-License-Identifier: MIT
// What a sanitizer build of the tests can and cannot check, and why.
#pragma once

#include <gtest/gtest.h>

namespace sanitizer {

#ifdef LOADINTERPOSER_SANITIZER
constexpr const char* name = LOADINTERPOSER_SANITIZER;
#else
constexpr const char* name = "";
#endif

constexpr bool active = name[0] != '\0';

// AddressSanitizer's and ThreadSanitizer's runtimes intercept dlopen and
// dlsym. Their dlopen stops the process on RTLD_DEEPBIND ("incompatible with
// sanitizer runtime", since a deep-bound library bypasses the interceptors)
// and calls the platform's dlopen itself, which makes the runtime the caller.
constexpr bool intercepts_dlopen = name[0] == 'a' /* address */ || name[0] == 't' /* thread */;

}  // namespace sanitizer

#define LOADINTERPOSER_SKIP_UNDER_INTERCEPTORS(why)                                  \
    do {                                                                             \
        if (sanitizer::intercepts_dlopen)                                            \
            GTEST_SKIP() << "the " << sanitizer::name << " sanitizer runtime " why;  \
    } while (false)

// The test needs the platform to carry out a deep-bound load.
#define SKIP_IF_DEEP_BINDING_IS_REFUSED() \
    LOADINTERPOSER_SKIP_UNDER_INTERCEPTORS("refuses RTLD_DEEPBIND loads, which this test makes")

// The test needs the platform to see the host's own code as the caller.
#define SKIP_IF_RUNTIME_WRAPS_DLOPEN()                                                        \
    LOADINTERPOSER_SKIP_UNDER_INTERCEPTORS("calls the platform's dlopen from its own "       \
                                           "interceptor, so the platform sees the runtime, " \
                                           "not the host, as the caller")

// The test preloads a dlsym of its own.
#define SKIP_IF_RUNTIME_NEEDS_DLSYM()                                                          \
    LOADINTERPOSER_SKIP_UNDER_INTERCEPTORS("finds its interceptors' targets with "            \
                                           "dlsym(RTLD_NEXT) at start-up, which a preloaded " \
                                           "dlsym would misdirect")
