// SPDX-License-Identifier: MIT
/* The parent project's own programs, which share names with targets the
   included project must not define. */
int main(void) { return 0; }
