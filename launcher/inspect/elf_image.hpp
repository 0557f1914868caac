// SPDX-License-Identifier: MIT
// One ELF file as the inspector needs it: where its segments go, what it
// needs and defines, and every symbol relocation's slot with the value the
// file puts there before the loader binds it. Read from bytes only, so the
// fuzz target runs exactly what the program runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "report/file_facts.hpp"

namespace inspect {

struct load_segment {
    std::uint64_t vaddr = 0;
    std::uint64_t memsz = 0;
    std::uint64_t offset = 0;
    std::uint64_t filesz = 0;
    std::uint32_t flags = 0;
};

// The relocation types whose slot holds a symbol's address once bound.
enum class slot_kind : std::uint8_t { absolute64 = 1, glob_dat = 6, jump_slot = 7 };

struct symbol_slot {
    std::uint64_t offset = 0;   // the slot's address before relocation (add the load bias)
    slot_kind kind = slot_kind::glob_dat;
    std::uint32_t symbol = 0;   // index into `symbol_names`
    std::uint64_t initial = 0;  // what the file holds there: a lazy JUMP_SLOT's PLT stub
    // The same symbol and kind of lookup as the slot before it: the loader
    // binds such a run with one lookup, so the run is one reference.
    bool same_lookup = false;
    // An undefined weak symbol: the loader may leave the slot as the file has it (0).
    bool weak_undefined = false;
};

struct elf_image {
    std::uint16_t type = 0;  // ET_EXEC or ET_DYN
    std::vector<load_segment> loads;
    bool has_interp = false;
    // PT_GNU_RELRO: the loader makes it read-only once it has relocated the object.
    std::uint64_t relro_vaddr = 0, relro_memsz = 0;
    std::optional<std::uint64_t> dynamic_vaddr;
    std::vector<std::string> needed;
    report::file_facts facts;  // soname, dlopen, dlsym, an OpenSSL export (device/inode: the caller's)
    std::optional<std::uint64_t> r_debug_value;  // `_r_debug`, when it defines it (the loader)
    std::string glibc_release;                   // "2.36", when it is the C library
    std::vector<std::string> symbol_names;       // those the slots name, each once
    std::vector<symbol_slot> slots;
    // A hash (symbol_hash) of each symbol it defines and exports, sorted.
    std::vector<std::uint64_t> defined;
    bool defines(std::string_view name) const;

    // The address range its PT_LOAD segments span, before relocation.
    std::uint64_t low() const;
    std::uint64_t high() const;
};

enum class elf_problem {
    not_elf,        // not an ELF file at all
    foreign_class,  // ELF, but not 64-bit little-endian x86-64
    malformed,      // a header or table points outside the file
    too_large,      // more symbol relocations than the inspector reads of one file
};

std::variant<elf_image, elf_problem> read_elf_image(const unsigned char* data, std::size_t size);

// The 64-bit FNV-1a hash of a symbol name.
std::uint64_t symbol_hash(std::string_view name);

// The version in a C library's own banner ("... release version 2.36."),
// empty if there is none.
std::string glibc_banner_version(const unsigned char* data, std::size_t size);

}  // namespace inspect
