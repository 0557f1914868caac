// SPDX-License-Identifier: MIT
// The most the inspector reads of one process, in one place. Every one is
// far above what an ordinary process holds; a process over one of them is
// `unknown` (over_limit), never judged on the part that was read, and what
// is read costs time and memory in proportion to its size.
#pragma once

#include <cstddef>

namespace inspect::limits {

// /etc/ld.so.preload in the process's root: only whether it names the
// interposer matters, and the loader itself reads a few names.
constexpr std::size_t system_preload_bytes = 16 * 1024;
// /proc/PID/maps: 65530 mappings (the kernel's default vm.max_map_count) of
// 250 bytes each.
constexpr std::size_t maps_bytes = 16 * 1024 * 1024;
// /proc/PID/environ and /proc/PID/auxv, and the small files of /proc.
constexpr std::size_t environ_bytes = 4 * 1024 * 1024;
constexpr std::size_t small_file_bytes = 64 * 1024;
// A mapped file the inspector parses (the largest shared objects are a few
// hundred MiB), and the OpenSSL libraries, modules and exporters of one
// process whose references are followed.
constexpr std::size_t file_bytes = std::size_t{1} << 30;
constexpr std::size_t openssl_objects = 1024;
// Objects in all link maps together, and a link-map name (PATH_MAX).
constexpr std::size_t link_map_objects = 65536;
constexpr std::size_t name_bytes = 4096;
// Symbol relocations of one file (libcrypto has about 5,000), and of the
// objects whose slots are read in one process together.
constexpr std::size_t file_symbol_slots = 1 << 20;
constexpr std::size_t process_symbol_slots = 4 << 20;
// Symbols defined by the objects loaded at start-up together, held against
// what an OpenSSL binds in the C library.
constexpr std::size_t startup_defined_symbols = 4 << 20;

}  // namespace inspect::limits
