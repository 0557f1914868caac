// SPDX-License-Identifier: MIT
#include "elf_image.hpp"

#include "limits.hpp"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

namespace inspect {

namespace {

// Bounds-checked reads: a header or table that points outside the file makes
// the file malformed, never a read out of range.
struct bytes {
    // Borrowed, not owned: the views that string() returns point into this buffer and last only as
    // long as it does.
    const unsigned char* data;
    std::size_t size;

    // Subtracting from size instead of adding offset and length keeps a huge value from wrapping
    // round to a small one. With size 100, offset 96 and length 8, the test is 8 <= 4, so it
    // fails.
    bool fits(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size && length <= size - offset;
    }
    template <class T>
    bool get(std::uint64_t offset, T& out) const {
        // On failure `out` keeps its old value. The copy goes through memcpy because an offset
        // taken from a file need not be aligned for T.
        if (!fits(offset, sizeof(T))) return false;
        std::memcpy(&out, data + offset, sizeof(T));
        return true;
    }
    // A NUL-terminated string starting at `offset`, within the file.
    std::optional<std::string_view> string(std::uint64_t offset) const {
        // Also keeps size - offset below from wrapping. When the bytes are a string table alone, a
        // name must end inside that table, not just somewhere in the file.
        if (offset >= size) return std::nullopt;
        const auto* start = reinterpret_cast<const char*>(data + offset);
        const void* nul = std::memchr(start, 0, size - offset);
        if (nul == nullptr) return std::nullopt;
        return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(nul) - start));
    }
};

// Both types are thrown while the file is read and turned into an elf_problem by read_elf_image;
// they carry no data.
struct malformed {};
struct too_large {};

// The file offset an address of the file's image is stored at.
std::optional<std::uint64_t> file_offset(const std::vector<load_segment>& loads, std::uint64_t vaddr) {
    // The test uses filesz, not memsz: a segment's zero-filled tail has no bytes in the file. With
    // vaddr 0x3000, filesz 0x200 and offset 0x2000, address 0x3010 gives 0x2010 and 0x3200 gives
    // nothing.
    for (const auto& l : loads)
        if (vaddr >= l.vaddr && vaddr - l.vaddr < l.filesz) return l.offset + (vaddr - l.vaddr);
    return std::nullopt;
}

// An OpenSSL function every OpenSSL 1.1 and 3 build exports, the first found
// named in the facts.
constexpr std::string_view openssl_markers[] = {"OPENSSL_init_crypto", "SSL_CTX_new", "OpenSSL_version_num"};

// How many entries the dynamic symbol table has: from its section header when
// the file keeps them, else from the hash tables the loader itself uses.
std::uint64_t symbol_count(const bytes& b, const Elf64_Ehdr& eh, const std::vector<load_segment>& loads,
                           std::optional<std::uint64_t> hash, std::optional<std::uint64_t> gnu_hash) {
    // The size found here is not held against the file's length; the symbol loop in read() stops
    // at the first entry it cannot read. A header that cannot be read ends the search and leaves
    // the answer to the hash tables.
    if (eh.e_shoff != 0 && eh.e_shentsize == sizeof(Elf64_Shdr)) {
        for (std::uint64_t i = 0; i < eh.e_shnum; ++i) {
            Elf64_Shdr sh;
            if (!b.get(eh.e_shoff + i * sizeof sh, sh)) break;
            if (sh.sh_type == SHT_DYNSYM && sh.sh_entsize == sizeof(Elf64_Sym)) return sh.sh_size / sizeof(Elf64_Sym);
        }
    }
    // The second word of this table is its chain count, which equals the number of symbols.
    if (hash) {
        if (const auto at = file_offset(loads, *hash)) {
            std::uint32_t nchain = 0;
            if (b.get(*at + 4, nchain)) return nchain;
        }
    }
    // This table stores no symbol count, so it is worked out from the highest chain. After a
    // 16-byte header come 8-byte bloom words, then 4-byte buckets, then chains: at 0x300 with 2
    // bloom words and 3 buckets, buckets start at 0x320 and chains at 0x32c.
    if (gnu_hash) {
        const auto at = file_offset(loads, *gnu_hash);
        std::uint32_t header[4];
        if (!at || !b.get(*at, header)) return 0;
        const std::uint32_t nbuckets = header[0], symoffset = header[1], bloom = header[2];
        const std::uint64_t buckets = *at + 16 + std::uint64_t{bloom} * 8;
        const std::uint64_t chains = buckets + std::uint64_t{nbuckets} * 4;
        std::uint64_t last = 0;
        for (std::uint32_t i = 0; i < nbuckets; ++i) {
            std::uint32_t start = 0;
            if (!b.get(buckets + std::uint64_t{i} * 4, start)) return 0;
            // A bucket holds the index of its chain's first symbol, so the largest value starts
            // the last chain.
            last = std::max<std::uint64_t>(last, start);
        }
        // Every bucket is empty, so only the unhashed symbols at the front exist. This also keeps
        // index - symoffset below from going negative.
        if (last < symoffset) return symoffset;
        // Walk the last chain to its end bit.
        for (std::uint64_t index = last;; ++index) {
            // Chain words start at symbol symoffset. With symoffset 5 and last 9, the walk reads
            // words 4, 5 and so on; if the word for symbol 10 is odd, the count is 11. The end of
            // the file stops a chain that has no end bit.
            std::uint32_t h = 0;
            if (!b.get(chains + (index - symoffset) * 4, h)) return index;
            if (h & 1) return index + 1;
        }
    }
    return 0;
}

// The steps depend on each other: segments first, since file_offset needs them, then the dynamic
// section, then symbols, then relocations. A file without a dynamic section or symbol table
// returns early with what was gathered so far.
elf_image read(const bytes& b) {
    Elf64_Ehdr eh;
    if (!b.get(0, eh)) throw malformed{};
    elf_image img;
    img.type = eh.e_type;
    if (eh.e_phentsize != sizeof(Elf64_Phdr)) throw malformed{};
    std::optional<std::uint64_t> dynamic_offset;
    std::uint64_t dynamic_size = 0;
    for (std::uint64_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!b.get(eh.e_phoff + i * sizeof ph, ph)) throw malformed{};
        if (ph.p_type == PT_LOAD) {
            // A segment that wraps around the address space spans nothing.
            if (ph.p_vaddr + ph.p_memsz < ph.p_vaddr || ph.p_offset + ph.p_filesz < ph.p_offset) throw malformed{};
            // The wrap check above is what lets high() add vaddr and memsz without overflow.
            img.loads.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz, ph.p_flags});
        }
        if (ph.p_type == PT_INTERP) img.has_interp = true;
        if (ph.p_type == PT_GNU_RELRO) {
            img.relro_vaddr = ph.p_vaddr;
            img.relro_memsz = ph.p_memsz;
        }
        if (ph.p_type == PT_DYNAMIC) {
            img.dynamic_vaddr = ph.p_vaddr;
            dynamic_offset = ph.p_offset;
            dynamic_size = ph.p_filesz;
        }
    }
    if (!dynamic_offset) return img;  // a static program

    std::optional<std::uint64_t> strtab, symtab, rela, jmprel, hash, gnu_hash, soname;
    std::uint64_t strsz = 0, relasz = 0, pltrelsz = 0, pltrel = DT_RELA;
    // Kept as string table offsets until the loop ends, since DT_STRTAB may come after the entries
    // that need it.
    std::vector<std::uint64_t> needed;
    for (std::uint64_t at = *dynamic_offset; at + sizeof(Elf64_Dyn) <= *dynamic_offset + dynamic_size;
         at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        if (!b.get(at, d)) throw malformed{};
        if (d.d_tag == DT_NULL) break;
        const std::uint64_t v = d.d_un.d_val;
        switch (d.d_tag) {
        case DT_STRTAB: strtab = v; break;
        case DT_STRSZ: strsz = v; break;
        case DT_SYMTAB: symtab = v; break;
        case DT_RELA: rela = v; break;
        case DT_RELASZ: relasz = v; break;
        case DT_JMPREL: jmprel = v; break;
        case DT_PLTRELSZ: pltrelsz = v; break;
        case DT_PLTREL: pltrel = v; break;
        case DT_HASH: hash = v; break;
        case DT_GNU_HASH: gnu_hash = v; break;
        case DT_SONAME: soname = v; break;
        case DT_NEEDED: needed.push_back(v); break;
        default: break;
        }
    }
    if (!strtab || !symtab) return img;
    const auto str_at = file_offset(img.loads, *strtab);
    const auto sym_at = file_offset(img.loads, *symtab);
    // The string table must lie wholly in the file. For the symbol table only the start is
    // checked, as its length is not known yet.
    if (!str_at || !sym_at || !b.fits(*str_at, strsz)) throw malformed{};
    const bytes strings{b.data + *str_at, static_cast<std::size_t>(strsz)};
    const auto name = [&](std::uint64_t offset) -> std::string_view {
        const auto s = strings.string(offset);
        if (!s) throw malformed{};
        return *s;
    };
    // A relocation that names an unreadable symbol makes the whole file malformed, whereas the
    // scan of all symbols below just stops at one.
    const auto symbol = [&](std::uint64_t index) {
        Elf64_Sym s;
        if (index > std::numeric_limits<std::uint64_t>::max() / sizeof s || !b.get(*sym_at + index * sizeof s, s))
            throw malformed{};
        return s;
    };
    if (soname) img.facts.soname = std::string(name(*soname));
    for (const auto n : needed) img.needed.emplace_back(name(n));

    const std::uint64_t count = symbol_count(b, eh, img.loads, hash, gnu_hash);
    // Entry 0 is the reserved null symbol.
    for (std::uint64_t i = 1; i < count; ++i) {
        Elf64_Sym s;
        if (!b.get(*sym_at + i * sizeof s, s)) break;
        const unsigned bind = ELF64_ST_BIND(s.st_info);
        if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
        const auto n = strings.string(s.st_name);
        if (!n) continue;
        if (s.st_shndx == SHN_UNDEF) {
            if (*n == "dlsym" || *n == "dlvsym") img.facts.imports_dlsym = true;
            continue;
        }
        // Counted before duplicates are removed, so the limit bounds the memory used while
        // reading.
        if (img.defined.size() >= limits::file_symbol_slots) throw too_large{};
        img.defined.push_back(symbol_hash(*n));
        if (*n == "dlopen") img.facts.defines_dlopen = true;
        if (*n == "_r_debug") img.r_debug_value = s.st_value;
        if (img.facts.openssl_export.empty())
            for (const auto marker : openssl_markers)
                if (*n == marker) img.facts.openssl_export = std::string(marker);
    }

    // defines() searches by halves and needs this order. Duplicates arise when a library exports
    // several versions of one name.
    std::sort(img.defined.begin(), img.defined.end());
    img.defined.erase(std::unique(img.defined.begin(), img.defined.end()), img.defined.end());

    if (pltrel != DT_RELA) throw malformed{};  // x86-64 uses RELA only
    // Relocations of the same symbol share one entry in symbol_names, so equal slot.symbol values
    // mean the same symbol table index.
    std::map<std::uint64_t, std::uint32_t> named;  // symbol table index -> symbol_names index
    const auto table = [&](std::optional<std::uint64_t> start, std::uint64_t length) {
        if (!start || length == 0) return;
        const auto at = file_offset(img.loads, *start);
        if (!at || !b.fits(*at, length)) throw malformed{};
        for (std::uint64_t r = 0; r + sizeof(Elf64_Rela) <= length; r += sizeof(Elf64_Rela)) {
            Elf64_Rela rel;
            // The result can be ignored: the fits() check above covers the whole table.
            b.get(*at + r, rel);
            const auto type = ELF64_R_TYPE(rel.r_info);
            const auto index = ELF64_R_SYM(rel.r_info);
            // Only these types get as far as the cast to slot_kind below.
            if (type != R_X86_64_64 && type != R_X86_64_GLOB_DAT && type != R_X86_64_JUMP_SLOT) continue;
            if (index == 0) continue;
            if (img.slots.size() >= limits::file_symbol_slots) throw too_large{};
            const Elf64_Sym s = symbol(index);
            // A local symbol is the object's own: the loader looks nothing up.
            if (ELF64_ST_BIND(s.st_info) == STB_LOCAL) continue;
            auto [it, added] = named.try_emplace(index, static_cast<std::uint32_t>(img.symbol_names.size()));
            if (added) img.symbol_names.emplace_back(name(s.st_name));
            symbol_slot slot;
            slot.offset = rel.r_offset;
            slot.kind = static_cast<slot_kind>(type);
            slot.symbol = it->second;
            slot.weak_undefined = ELF64_ST_BIND(s.st_info) == STB_WEAK && s.st_shndx == SHN_UNDEF;
            // For a jump slot, classify() compares the live value with base + initial: with
            // initial 0x1036, a slot still holding base + 0x1036 counts as not yet bound. A slot
            // without bytes in the file keeps the default.
            if (const auto where = file_offset(img.loads, rel.r_offset)) b.get(*where, slot.initial);
            // The loader keeps the last lookup and reuses it for the next
            // relocation of the same symbol and class (PLT or not).
            if (!img.slots.empty()) {
                const auto& last = img.slots.back();
                // Two jump slots in a row for one symbol give true; a GLOB_DAT followed by a jump
                // slot for it gives false. `last` is the last slot kept, so relocations skipped
                // above do not break a run.
                slot.same_lookup = last.symbol == slot.symbol &&
                                   (last.kind == slot_kind::jump_slot) == (slot.kind == slot_kind::jump_slot);
            }
            img.slots.push_back(slot);
        }
    };
    // The order of the two calls fixes the order of img.slots, which same_lookup and the matching
    // slot_values in classify() rely on.
    table(rela, relasz);
    table(jmprel, pltrelsz);

    // The scan may cover the whole file, so it is done for the C library only: libc.so.6 matches
    // the prefix, libcrypto.so.3 does not.
    if (img.facts.soname.rfind("libc.so", 0) == 0) img.glibc_release = glibc_banner_version(b.data, b.size);
    return img;
}

}  // namespace

// classify() looks names up by this same hash, so stored and searched values must both come from
// here. The multiplication wraps modulo 2^64, and the unsigned cast gives bytes above 0x7f the
// same result whether char is signed or not.
std::uint64_t symbol_hash(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    return h;
}

// Compares hashes, not names, so two names with equal hashes cannot be told apart.
bool elf_image::defines(std::string_view name) const {
    return std::binary_search(defined.begin(), defined.end(), symbol_hash(name));
}

std::uint64_t elf_image::low() const {
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    // Rounded down to a 4096-byte page, because mappings begin on one: vaddr 0x3de8 gives 0x3000.
    for (const auto& l : loads) low = std::min(low, l.vaddr & ~std::uint64_t{0xfff});
    return loads.empty() ? 0 : low;
}

std::uint64_t elf_image::high() const {
    std::uint64_t high = 0;
    // An exclusive end, not rounded up: vaddr 0x3000 with memsz 0x250 gives 0x3250.
    for (const auto& l : loads) high = std::max(high, l.vaddr + l.memsz);
    return high;
}

std::variant<elf_image, elf_problem> read_elf_image(const unsigned char* data, std::size_t size) {
    const bytes b{data, size};
    unsigned char ident[EI_NIDENT];
    // A file too short for the identification bytes is reported as not ELF, too. Class, byte order
    // and machine are settled before read(), which assumes the 64-bit little-endian layout.
    if (!b.get(0, ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return elf_problem::not_elf;
    Elf64_Half machine = 0;
    if (ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB || !b.get(18, machine) ||
        machine != EM_X86_64)
        return elf_problem::foreign_class;
    try {
        return read(b);
    } catch (const malformed&) {
        return elf_problem::malformed;
    } catch (const too_large&) {
        return elf_problem::too_large;
    }
}

std::string glibc_banner_version(const unsigned char* data, std::size_t size) {
    constexpr std::string_view marker = "release version ";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A match without a dotted number after it is passed over and the search goes on from the next
    // character.
    for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
        std::size_t end = at + marker.size();
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
        // For "release version 2.39." the digits and dots taken are "2.39.", and the loop below
        // drops the final dot to leave "2.39". A lone "2" is refused for having no dot.
        auto version = text.substr(at + marker.size(), end - at - marker.size());
        while (!version.empty() && version.back() == '.') version.remove_suffix(1);
        if (!version.empty() && version.find('.') != std::string_view::npos) return std::string(version);
    }
    return {};
}

}  // namespace inspect
