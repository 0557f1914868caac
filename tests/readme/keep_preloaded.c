// SPDX-License-Identifier: MIT
/* A library that a service already preloads before the interposer is added,
   standing in for an allocator or a tracing shim: the deployments must keep
   it, or say that they replace it. It defines nothing the process uses. */
__attribute__((visibility("default"))) int loadinterposer_keep_preloaded_marker(void) { return 1; }
