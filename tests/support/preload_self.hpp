// SPDX-License-Identifier: MIT
// Runs the current program again with LD_PRELOAD set, once: for programs that
// must start with the interposer (and its stand-ins) already in place.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Returns 0 when already running preloaded; otherwise execs and returns 1
// only if that failed.
inline int preload_self(char** argv, const char* marker, const std::string& preload) {
    if (std::getenv(marker) != nullptr) return 0;
    setenv(marker, "1", 1);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // The real path, not /proc/self/exe: under valgrind that is the tool.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    execv(self, argv);
    std::perror("execv");
    return 1;
}
