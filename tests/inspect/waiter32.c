// SPDX-License-Identifier: MIT
/* A 32-bit process for the inspector to refuse: it says it is ready, then
   waits on its standard input. No C library (this machine may have no 32-bit
   one): system calls through int 0x80. */
static long sys(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

void _start(void) {
    static const char ready[] = "ready\n";
    char byte;
    sys(4 /* write */, 1, (long)ready, sizeof ready - 1);
    while (sys(3 /* read */, 0, (long)&byte, 1) > 0) {
    }
    sys(1 /* exit */, 0, 0, 0);
    for (;;) {
    }
}
