// SPDX-License-Identifier: MIT
/* Opens a file lazily: a library that binds immediately still resolves (and
   fails on) every import now.
     host open PATH */
#include "support/host.h"

int main(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "open") != 0) return usage("host open PATH");
    if (dlopen(argv[2], RTLD_LAZY | RTLD_LOCAL) == NULL) {
        printf("open=fail\nerror=%s\n", pending_error());
        return 0;
    }
    printf("open=ok\n");
    return 0;
}
