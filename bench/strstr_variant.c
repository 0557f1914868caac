// SPDX-License-Identifier: MIT
/* Which strstr the C library chose for this CPU: its offset in libc, the same
   for the same choice whatever the mapping. Run natively and under valgrind,
   it tells whether both run the same code. */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <stdio.h>

int main(void) {
    void *chosen = dlsym(RTLD_DEFAULT, "strstr");
    Dl_info info;
    if (chosen == NULL || dladdr(chosen, &info) == 0) return 1;
    printf("0x%lx\n", (unsigned long)((char *)chosen - (char *)info.dli_fbase));
    return 0;
}
