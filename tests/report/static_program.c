// SPDX-License-Identifier: MIT
/* A statically linked program: no dynamic loader, so no diagnostics. */
#include <stdio.h>

int main(void) {
    puts("static=ran");
    return 0;
}
