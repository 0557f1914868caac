// SPDX-License-Identifier: MIT
/* A downstream program that opens a library: its dlopen reference binds to
   the library it is linked with first, so the needed entry stays. */
#include <dlfcn.h>
#include <stddef.h>

int main(void) { return dlopen("libm.so.6", RTLD_NOW) == NULL; }
