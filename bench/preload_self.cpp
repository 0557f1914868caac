/*
 * Restarts the running program once with LD_PRELOAD set, since the loader reads it only at
 * start-up; the inherited marker makes the second pass return 0.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ratio_reporter.hpp"

namespace bench {

int preload_self(char** argv, const char* marker, const std::string& preload) {
    if (std::getenv(marker) != nullptr) return 0;
    setenv(marker, "1", 1);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    // readlink adds no terminator, hence the byte kept free.
    self[n] = '\0';
    execv(self, argv);
    std::perror("execv");
    return 1;
}

}  // namespace bench
