// SPDX-License-Identifier: MIT
/* Link-time stand-in for libpthread.so.0: a needed entry, no symbols. */
typedef int loadinterposer_empty_unit;
