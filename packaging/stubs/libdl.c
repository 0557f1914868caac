// SPDX-License-Identifier: MIT
/* Link-time stand-in for libdl.so.2. It only lets the linker bind dlsym at
   GLIBC_2.2.5 from libdl.so.2, as on glibc before 2.34; it is never loaded. */
void *dlsym(void *handle, const char *name) {
    (void)handle;
    (void)name;
    return 0;
}
