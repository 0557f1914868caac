// SPDX-License-Identifier: MIT
// What an ELF file exports and needs, read from its section headers, dynamic
// section and dynamic symbol table, with symbols looked up through its hash
// tables. Every offset and count is checked against the file's size: the
// files are named by diagnostics that anything may have written.

#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "file_facts.hpp"

namespace report {

namespace {

// Reads the facts of one 64-bit ELF file out of its raw bytes. elf_files::get finds the file and
// remembers the answer, read_elf maps it, and read_elf_bytes walks the section headers once,
// taking names from the dynamic section and noting where the symbol and hash tables lie. Symbols
// are looked up only after that walk, because the sections may come in any order. Ranges are
// obtained through bytes, which gives null or an empty view for what does not fit, and the tables
// are then indexed within the counts checked there.
class bytes {
public:
    bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    const T* at(std::uint64_t offset, std::uint64_t count = 1) const {
        // Dividing the bytes that remain avoids the overflow that count * sizeof(T) could have.
        // With size 100, offset 64 and a 4-byte T, 9 elements fit and a count of 10 gives null.
        if (data_ == nullptr || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
        // The offset is checked relative to data_, so data_ itself must be suitably aligned, as a
        // mapping is.
        if (offset % alignof(T) != 0) return nullptr;
        return reinterpret_cast<const T*>(data_ + offset);
    }
    // The NUL-terminated string at offset inside [base, base + limit).
    std::string_view string(std::uint64_t base, std::uint64_t limit, std::uint64_t offset) const {
        if (data_ == nullptr || base > size_ || limit > size_ - base || offset >= limit) return {};
        const char* start = reinterpret_cast<const char*>(data_ + base + offset);
        // The search stops at the end of the string table. A string without a NUL there gives an
        // empty view, not one that runs on.
        const void* nul = memchr(start, '\0', limit - offset);
        return nul == nullptr ? std::string_view()
                              : std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(nul) - start));
    }

private:
    const unsigned char* data_;
    std::size_t size_;
};

std::uint32_t gnu_hash(std::string_view name) {
    std::uint32_t h = 5381;
    // The cast keeps bytes above 127 from being sign-extended where char is signed. Overflow
    // wraps, as the hash requires: "a" gives 5381 * 33 + 97 = 177670.
    for (const char c : name) h = h * 33 + static_cast<unsigned char>(c);
    return h;
}

std::uint32_t sysv_hash(std::string_view name) {
    std::uint32_t h = 0;
    for (const char c : name) {
        h = (h << 4) + static_cast<unsigned char>(c);
        const std::uint32_t g = h & 0xf0000000u;
        // The top four bits are folded back in and then cleared, so the result stays below 2^28.
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// Points into the file's bytes and owns nothing, so it is usable only while they stay mapped.
// count is 0 whenever symbols is null.
struct symbol_table {
    const bytes& file;
    const Elf64_Sym* symbols = nullptr;
    std::uint64_t count = 0;
    std::uint64_t strings = 0, strings_size = 0;
    const Elf64_Shdr* gnu = nullptr;
    const Elf64_Shdr* sysv = nullptr;

    std::string_view name_of(const Elf64_Sym& s) const { return file.string(strings, strings_size, s.st_name); }

    // Goes through a hash table only, the GNU one first. A file with neither table has no symbol
    // found here.
    const Elf64_Sym* find(std::string_view name) const {
        if (gnu != nullptr) return find_gnu(name);
        if (sysv != nullptr) return find_sysv(name, false);
        return nullptr;
    }

    // The first symbols of a GNU-hashed table, which are not hashed, are its
    // undefined ones.
    bool imports(std::string_view name) const {
        std::uint64_t end = count;
        if (gnu != nullptr) {
            const auto* header = file.at<std::uint32_t>(gnu->sh_offset, 4);
            if (header == nullptr) return false;
            // With a first hashed symbol of 12 and a count of 40, only symbols 1 to 11 are
            // scanned. The minimum keeps a false header value inside the table.
            end = std::min<std::uint64_t>(header[1], count);
        } else if (sysv != nullptr) {
            // A SysV table hashes undefined symbols too, so the lookup can use it. With neither
            // table the loop below scans every symbol.
            return find_sysv(name, true) != nullptr;
        }
        // Symbol 0 is the reserved null entry.
        for (std::uint64_t i = 1; i < end; ++i)
            if (symbols[i].st_shndx == SHN_UNDEF && name_of(symbols[i]) == name) return true;
        return false;
    }

private:
    const Elf64_Sym* find_gnu(std::string_view name) const {
        const auto* header = file.at<std::uint32_t>(gnu->sh_offset, 4);
        if (header == nullptr) return nullptr;
        const std::uint32_t nbuckets = header[0], symoffset = header[1], bloom_size = header[2];
        if (nbuckets == 0) return nullptr;
        // Four header words take 16 bytes, then come 8-byte bloom words: a table at 0x300 with two
        // of them has its buckets at 0x320. The filter is skipped, which costs time but not
        // correctness. Widening to 64 bits keeps the product from wrapping.
        const std::uint64_t buckets_at = gnu->sh_offset + 16 + std::uint64_t{bloom_size} * 8;
        const auto* buckets = file.at<std::uint32_t>(buckets_at, nbuckets);
        if (buckets == nullptr) return nullptr;
        const std::uint64_t chain_at = buckets_at + std::uint64_t{nbuckets} * 4;
        const std::uint32_t h = gnu_hash(name);
        // A bucket holds the index of its first symbol, or 0 when empty. The lower bound keeps i -
        // symoffset from wrapping, and the upper one keeps symbols[i] inside the table.
        for (std::uint64_t i = buckets[h % nbuckets]; i != 0 && i >= symoffset && i < count; ++i) {
            const auto* link = file.at<std::uint32_t>(chain_at + (i - symoffset) * 4);
            if (link == nullptr) return nullptr;
            // The low bit of a chain word marks the end of the chain, so it is set on both sides
            // before comparing: hash 0x2b606 matches a link of 0x2b607. The name still decides, as
            // hashes can collide.
            if ((*link | 1u) == (h | 1u) && name_of(symbols[i]) == name) return &symbols[i];
            if ((*link & 1u) != 0) break;
        }
        return nullptr;
    }

    const Elf64_Sym* find_sysv(std::string_view name, bool undefined) const {
        const auto* header = file.at<std::uint32_t>(sysv->sh_offset, 2);
        if (header == nullptr || header[0] == 0) return nullptr;
        const std::uint32_t nbuckets = header[0], nchain = header[1];
        const auto* buckets = file.at<std::uint32_t>(sysv->sh_offset + 8, nbuckets);
        const auto* chains = file.at<std::uint32_t>(sysv->sh_offset + 8 + std::uint64_t{nbuckets} * 4, nchain);
        if (buckets == nullptr || chains == nullptr) return nullptr;
        std::uint64_t steps = 0;
        // The links come from the file and could form a loop. No honest chain is longer than
        // nchain, so counting the steps ends it.
        for (std::uint32_t i = buckets[sysv_hash(name) % nbuckets]; i != 0 && i < nchain && i < count && steps < nchain;
             i = chains[i], ++steps) {
            const bool is_undefined = symbols[i].st_shndx == SHN_UNDEF;
            if (is_undefined == undefined && name_of(symbols[i]) == name) return &symbols[i];
        }
        return nullptr;
    }
};

bool defines_function(const symbol_table& table, std::string_view name) {
    const Elf64_Sym* s = table.find(name);
    if (s == nullptr || s->st_shndx == SHN_UNDEF) return false;
    const auto bind = ELF64_ST_BIND(s->st_info);
    // A local symbol cannot answer another object's reference, so it does not count as a
    // definition.
    return bind == STB_GLOBAL || bind == STB_WEAK;
}

}  // namespace

std::optional<file_facts> read_elf_bytes(const unsigned char* data, std::size_t size) {
    const bytes file(data, size);
    const auto* header = file.at<Elf64_Ehdr>(0);
    if (header == nullptr || memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr))
        return std::nullopt;
    const auto* sections = file.at<Elf64_Shdr>(header->e_shoff, header->e_shnum);
    if (sections == nullptr) return std::nullopt;
    file_facts facts;
    symbol_table table{file};
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr& s = sections[i];
        // For the dynamic section and the symbol table sh_link names the string table, so the
        // index must be valid before it is used.
        if (s.sh_link >= header->e_shnum) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        if (s.sh_type == SHT_DYNAMIC) {
            const std::uint64_t n = s.sh_size / sizeof(Elf64_Dyn);
            const auto* entries = file.at<Elf64_Dyn>(s.sh_offset, n);
            for (std::uint64_t k = 0; entries != nullptr && k < n; ++k) {
                if (entries[k].d_tag == DT_NULL) break;
                if (entries[k].d_tag == DT_SONAME) {
                    // Copies the name into the facts, which must not refer to the bytes once
                    // read_elf unmaps them.
                    facts.soname = file.string(strings.sh_offset, strings.sh_size, entries[k].d_un.d_val);
                } else if (entries[k].d_tag == DT_NEEDED && facts.needed.size() < 4096) {
                    // The limit of 4096 bounds the memory that a file with endless entries could
                    // claim.
                    facts.needed.emplace_back(file.string(strings.sh_offset, strings.sh_size, entries[k].d_un.d_val));
                }
            }
        } else if (s.sh_type == SHT_DYNSYM) {
            table.count = s.sh_size / sizeof(Elf64_Sym);
            table.symbols = file.at<Elf64_Sym>(s.sh_offset, table.count);
            if (table.symbols == nullptr) table.count = 0;
            table.strings = strings.sh_offset;
            table.strings_size = strings.sh_size;
        } else if (s.sh_type == SHT_GNU_HASH) {
            table.gnu = &s;
        } else if (s.sh_type == SHT_HASH) {
            table.sysv = &s;
        }
    }
    if (table.symbols != nullptr) {
        facts.defines_dlopen = defines_function(table, "dlopen");
        facts.imports_dlsym = table.imports("dlsym") || table.imports("dlvsym");
        // One of these is enough, and the first found is kept. An empty openssl_export therefore
        // means that none was found.
        for (const char* name : {"OPENSSL_init_crypto", "OPENSSL_init_ssl", "SSL_CTX_new", "EVP_MD_fetch"})
            if (defines_function(table, name)) {
                facts.openssl_export = name;
                break;
            }
    }
    return facts;
}

std::optional<file_facts> read_elf(const std::string& path) {
    // Non-blocking, so that a FIFO named in hostile input cannot hang the
    // report; only a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<file_facts> facts;
    struct stat st {};
    // Checks the open descriptor and not the path, so the file tested is the file mapped. An empty
    // file is left out because mmap refuses a length of 0.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) {
            facts = read_elf_bytes(static_cast<const unsigned char*>(at), size);
            munmap(at, size);
            if (facts) {
                // Only here is the identity known; facts made from bytes alone keep device and
                // inode at 0.
                facts->device = st.st_dev;
                facts->inode = st.st_ino;
            }
        }
    }
    close(fd);
    return facts;
}

// Inserting into a std::map does not move its other entries, so pointers returned earlier stay
// valid for the life of this object.
const file_facts* elf_files::get(std::string_view path) {
    auto it = files_.find(path);
    if (it == files_.end()) {
        std::optional<file_facts> facts;
        if (path.find('/') != std::string_view::npos) {
            // A relative path is taken from the working directory, without the root.
            facts = read_elf(path.front() == '/' ? root_ + std::string(path) : std::string(path));
        } else if (!path.empty()) {
            // A main program the loader names as it was started, by its
            // bare name: the one the search path finds.
            const char* search = std::getenv("PATH");
            std::string_view dirs = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
            while (!facts) {
                const auto colon = dirs.find(':');
                const std::string dir(dirs.substr(0, colon));
                // An empty entry stands for the current directory. With no root, a PATH of /a::/b
                // and the name app try /a/app, ./app and /b/app, until one reads as ELF.
                facts = read_elf(root_ + (dir.empty() ? "." : dir) + "/" + std::string(path));
                if (colon == std::string_view::npos) break;
                dirs.remove_prefix(colon + 1);
            }
        }
        // Failures are stored as well, so an unreadable file is not tried again.
        it = files_.emplace(std::string(path), std::move(facts)).first;
    }
    return it->second ? &*it->second : nullptr;
}

}  // namespace report
