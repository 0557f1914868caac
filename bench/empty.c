// SPDX-License-Identifier: MIT
/* A program that does nothing: what is left of its time is start-up. */
int main(void) { return 0; }
