// SPDX-License-Identifier: MIT
// The loader's diagnostics, read back into processes and objects, and the
// report made of them. Lines are told apart by their prefix and taken apart
// by hand, never with a backtracking regular expression: scope lines of a
// program with hundreds of libraries run to tens of kilobytes. The format
// differs a little between glibc releases, so every line is matched on its
// own and anything unknown is passed over.

#include "report.hpp"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <set>
#include <sstream>

namespace report {

namespace {

// Returns a view into the argument, so the caller's string has to outlive the result.
// "/usr/lib/libssl.so.3" gives "libssl.so.3"; a path without a slash comes back whole.
std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The slash itself is dropped: "/opt/a/libssl.so.3" gives "/opt/a". A bare name and a file
// directly under the root both give an empty view, so two bare names count as being in one
// directory when examine compares them.
std::string_view directory_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// substr clamps the length to what s holds, so an s shorter than the prefix compares unequal and
// needs no length check of its own.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A carriage return is stripped at the back but not at the front, so lines ending in CRLF parse
// like the others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "NAME [N]" -> NAME, where N is the link-map namespace.
std::optional<std::string_view> strip_namespace(std::string_view s) {
    s = trim(s);
    // After trimming, the closing bracket has to be the last character, so callers cut their slice
    // right after it.
    if (s.empty() || s.back() != ']') return std::nullopt;
    const auto open = s.rfind(" [");
    if (open == std::string_view::npos) return std::nullopt;
    // Drops the two characters of " [" and the final "]". For "libc.so.6 [0]", 13 characters long
    // with open at 9, this is substr(11, 1), which is "0". Searching from the right lets a file
    // name contain " [" itself.
    const auto digits = s.substr(open + 2, s.size() - open - 3);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return s.substr(0, open);
}

// A name that OpenSSL's libraries go by: libssl or libcrypto, then the
// shared-object suffix or a vendor's tag (libssl-1a2b3c.so.3). Not NSS's
// libssl3.so.
bool openssl_name(std::string_view name) {
    // Accepts a full path or a bare name. An empty name matches neither stem and gives false,
    // which lets callers pass a request or soname that was not set.
    name = base_name(name);
    for (std::string_view stem : {"libssl", "libcrypto"}) {
        if (!starts_with(name, stem)) continue;
        std::string_view rest = name.substr(stem.size());
        // The character after ".so" must be a dot or the end, so "libssl.so" and "libssl.so.3"
        // match while "libssl.sock" does not. For "libssl3.so" the rest is "3.so", which fails
        // both this test and the tag test.
        if (starts_with(rest, ".so") && (rest.size() == 3 || rest[3] == '.')) return true;
        if (!rest.empty() && (rest[0] == '-' || rest[0] == '_')) {
            // A tag, then ".so" ending the name or followed by a version.
            for (std::size_t at = rest.find(".so"); at != std::string_view::npos; at = rest.find(".so", at + 1))
                if (at + 3 == rest.size() || rest[at + 3] == '.') return true;
        }
    }
    return false;
}

// Compares whole strings exactly: two spellings of one file, such as a symlink and its target, are
// different entries here.
bool in_list(const std::vector<std::string>& list, std::string_view path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}

// --- ELF ------------------------------------------------------------------------

// A read-only mapping of a whole file, with bounds-checked access.
class mapped_file {
public:
    // Does not throw on failure: whatever goes wrong, data_ stays null and size_ zero, and then
    // at() returns null and string() an empty view. Callers test those results instead of a
    // separate open state.
    explicit mapped_file(const std::string& path) {
        // Non-blocking, so that a FIFO named in hostile input cannot hang
        // the report; only a regular file is read.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return;
        struct stat st {};
        // mmap refuses a length of zero, so an empty file is left unmapped like one that could not
        // be opened.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* at = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (at != MAP_FAILED) {
                data_ = static_cast<const unsigned char*>(at);
                size_ = static_cast<std::size_t>(st.st_size);
            }
        }
        // The mapping holds its own reference to the file, so the descriptor can be closed at
        // once, whether mmap succeeded or not.
        close(fd);
    }
    ~mapped_file() {
        if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), size_);
    }
    // The destructor unmaps the range, so a copy would unmap it a second time and leave the first
    // holder's pointers dangling.
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;

    template <typename T>
    const T* at(std::uint64_t offset, std::uint64_t count = 1) const {
        // Written with a subtraction and a division so that huge offsets or counts from the file
        // cannot wrap around. The test offset > size_ has to come first, as it keeps size_ -
        // offset from going below zero. With size_ 100, offset 64 and a 24-byte T, 36 / 24 allows
        // a count of 1 and refuses 2.
        if (data_ == nullptr || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
        // The mapping starts on a page boundary, so an offset that is a multiple of the alignment
        // gives an aligned address. A misaligned one is refused because reading T through it would
        // be undefined behaviour.
        if (offset % alignof(T) != 0) return nullptr;
        return reinterpret_cast<const T*>(data_ + offset);
    }
    // The NUL-terminated string at offset inside [base, base + limit).
    std::string_view string(std::uint64_t base, std::uint64_t limit, std::uint64_t offset) const {
        // First the table must lie inside the file, then the offset inside the table. As in at(),
        // limit is compared with size_ - base after base is known to be in range, so no sum can
        // overflow.
        if (data_ == nullptr || base > size_ || limit > size_ - base || offset >= limit) return {};
        const char* start = reinterpret_cast<const char*>(data_ + base + offset);
        // The terminator is looked for within the table only. A name that runs past its end is
        // returned as empty, the same as a bad offset. The view points into the mapping and is
        // valid as long as this object lives.
        const void* nul = memchr(start, '\0', limit - offset);
        return nul == nullptr ? std::string_view() : std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(nul) - start));
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The hash used by .gnu.hash sections; the arithmetic wraps modulo 2^32 by design of the format.
// The cast matters because char is signed on x86-64, and a byte above 0x7f would otherwise be
// subtracted. "a" gives 5381 * 33 + 97 = 177670.
std::uint32_t gnu_hash(std::string_view name) {
    std::uint32_t h = 5381;
    for (const char c : name) h = h * 33 + static_cast<unsigned char>(c);
    return h;
}

// The hash of the older .hash sections. The top four bits are folded back in and then cleared on
// each round, so the result stays below 2^28. "ab" gives 97 * 16 + 98 = 1650.
std::uint32_t sysv_hash(std::string_view name) {
    std::uint32_t h = 0;
    for (const char c : name) {
        h = (h << 4) + static_cast<unsigned char>(c);
        const std::uint32_t g = h & 0xf0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// The dynamic symbol table of one file, looked up through its hash tables.
struct symbol_table {
    // A reference, and the pointers below lead into the same mapping, so the table must not
    // outlive the mapped_file. read_elf declares the file first, so it is destroyed last.
    const mapped_file& file;
    const Elf64_Sym* symbols = nullptr;
    // Bounds every index into symbols. It stays zero while symbols is null, which is what keeps
    // the lookups from dereferencing it.
    std::uint64_t count = 0;
    std::uint64_t strings = 0, strings_size = 0;
    const Elf64_Shdr* gnu = nullptr;
    const Elf64_Shdr* sysv = nullptr;

    std::string_view name_of(const Elf64_Sym& s) const { return file.string(strings, strings_size, s.st_name); }

    const Elf64_Sym* find(std::string_view name) const {
        // When a file has both tables the GNU one decides alone: a miss there is not retried in
        // the other. With neither table, find reports nothing even if symbols exist.
        if (gnu != nullptr) return find_gnu(name);
        if (sysv != nullptr) return find_sysv(name);
        return nullptr;
    }

    // The first symbols of a GNU-hashed table, which are not hashed, are its
    // undefined ones.
    bool imports(std::string_view name) const {
        std::uint64_t end = count;
        if (gnu != nullptr) {
            const auto* header = file.at<std::uint32_t>(gnu->sh_offset, 4);
            if (header == nullptr) return false;
            // The second header word is the index of the first hashed symbol, so the scan stops
            // there; the minimum keeps a bad value inside the table. With that index 40 and 300
            // symbols, entries 1 to 39 are looked at.
            end = std::min<std::uint64_t>(header[1], count);
        } else if (sysv != nullptr) {
            // A SysV table hashes undefined symbols as well, so the import can be looked up
            // directly instead of scanning.
            const Elf64_Sym* s = find_sysv(name, true);
            return s != nullptr;
        }
        // Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol. With no
        // hash table at all, end is still count and the whole table is scanned.
        for (std::uint64_t i = 1; i < end; ++i)
            if (symbols[i].st_shndx == SHN_UNDEF && name_of(symbols[i]) == name) return true;
        return false;
    }

private:
    const Elf64_Sym* find_gnu(std::string_view name) const {
        const auto* header = file.at<std::uint32_t>(gnu->sh_offset, 4);
        if (header == nullptr) return nullptr;
        // The fourth header word, the Bloom filter's shift, is not read: the filter only speeds up
        // misses, and this lookup steps over it.
        const std::uint32_t nbuckets = header[0], symoffset = header[1], bloom_size = header[2];
        if (nbuckets == 0) return nullptr;
        // The layout is a 16-byte header, the filter in 8-byte words (64-bit ELF), the buckets,
        // then the chain words. With the section at 0x1000, bloom_size 2 and 4 buckets, the
        // buckets start at 0x1020 and the chain at 0x1030. Widening to 64 bits before multiplying
        // keeps large header values from wrapping.
        const std::uint64_t buckets_at = gnu->sh_offset + 16 + std::uint64_t{bloom_size} * 8;
        const auto* buckets = file.at<std::uint32_t>(buckets_at, nbuckets);
        if (buckets == nullptr) return nullptr;
        const std::uint64_t chain_at = buckets_at + std::uint64_t{nbuckets} * 4;
        const std::uint32_t h = gnu_hash(name);
        // A bucket of 0 is empty. An index below symoffset has no chain word and would make i -
        // symoffset wrap, and one at or past count would read beyond the symbols, so both end the
        // search.
        for (std::uint64_t i = buckets[h % nbuckets]; i != 0 && i >= symoffset && i < count; ++i) {
            const auto* link = file.at<std::uint32_t>(chain_at + (i - symoffset) * 4);
            if (link == nullptr) return nullptr;
            // The low bit of a chain word marks the end of the chain and is not part of the hash,
            // so it is set on both sides before comparing. The name is compared as well because
            // different names can share a hash.
            if ((*link | 1u) == (h | 1u) && name_of(symbols[i]) == name) return &symbols[i];
            if ((*link & 1u) != 0) break;
        }
        return nullptr;
    }

    // Finds either the definition or the undefined reference of a name, as the flag says, since
    // both kinds sit in the same chains. A match of the wrong kind is passed over and the walk
    // goes on.
    const Elf64_Sym* find_sysv(std::string_view name, bool undefined = false) const {
        const auto* header = file.at<std::uint32_t>(sysv->sh_offset, 2);
        if (header == nullptr || header[0] == 0) return nullptr;
        const std::uint32_t nbuckets = header[0], nchain = header[1];
        const auto* buckets = file.at<std::uint32_t>(sysv->sh_offset + 8, nbuckets);
        const auto* chains = file.at<std::uint32_t>(sysv->sh_offset + 8 + std::uint64_t{nbuckets} * 4, nchain);
        if (buckets == nullptr || chains == nullptr) return nullptr;
        // Chains are links by index, so a damaged file could form a loop. No proper chain has more
        // than nchain links, and the walk gives up after that many.
        std::uint64_t steps = 0;
        for (std::uint32_t i = buckets[sysv_hash(name) % nbuckets]; i != 0 && i < nchain && i < count && steps < nchain;
             i = chains[i], ++steps) {
            const bool is_undefined = symbols[i].st_shndx == SHN_UNDEF;
            if (is_undefined == undefined && name_of(symbols[i]) == name) return &symbols[i];
        }
        return nullptr;
    }
};

// A weak definition counts as much as a global one, because the dynamic linker by default takes
// the first it meets of either. The undefined check is needed here as find_gnu does not look at
// st_shndx. The symbol's type is not tested.
bool defines_function(const symbol_table& table, std::string_view name) {
    const Elf64_Sym* s = table.find(name);
    if (s == nullptr || s->st_shndx == SHN_UNDEF) return false;
    const auto bind = ELF64_ST_BIND(s->st_info);
    return bind == STB_GLOBAL || bind == STB_WEAK;
}

}  // namespace

std::optional<elf_facts> read_elf(const std::string& path) {
    const mapped_file file(path);
    const auto* header = file.at<Elf64_Ehdr>(0);
    // The null test has to come first, as the rest reads through header. The entry size must equal
    // Elf64_Shdr for the section headers to be indexed as a plain array below.
    if (header == nullptr || memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr))
        return std::nullopt;
    const auto* sections = file.at<Elf64_Shdr>(header->e_shoff, header->e_shnum);
    if (sections == nullptr) return std::nullopt;
    elf_facts facts;
    symbol_table table{file};
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr& s = sections[i];
        // The linked section is used as an index on the next line, so a link past the end skips
        // the section. For the dynamic section and the symbol table it is the string table their
        // names are in.
        if (s.sh_link >= header->e_shnum) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        if (s.sh_type == SHT_DYNAMIC) {
            const auto* entries = file.at<Elf64_Dyn>(s.sh_offset, s.sh_size / sizeof(Elf64_Dyn));
            for (std::uint64_t k = 0; entries != nullptr && k < s.sh_size / sizeof(Elf64_Dyn); ++k) {
                // DT_NULL ends the dynamic array; sections are often padded with further entries
                // after it.
                if (entries[k].d_tag == DT_NULL) break;
                if (entries[k].d_tag == DT_SONAME)
                    facts.soname = file.string(strings.sh_offset, strings.sh_size, entries[k].d_un.d_val);
            }
        } else if (s.sh_type == SHT_DYNSYM) {
            table.count = s.sh_size / sizeof(Elf64_Sym);
            table.symbols = file.at<Elf64_Sym>(s.sh_offset, table.count);
            // Keeps count and symbols in step when the table does not fit in the file, so that no
            // loop bounded by count touches a null pointer.
            if (table.symbols == nullptr) table.count = 0;
            table.strings = strings.sh_offset;
            table.strings_size = strings.sh_size;
        } else if (s.sh_type == SHT_GNU_HASH) {
            // Only the section header is remembered. Sections may come in any order, so lookups
            // wait until the loop has seen them all.
            table.gnu = &s;
        } else if (s.sh_type == SHT_HASH) {
            table.sysv = &s;
        }
    }
    if (table.symbols != nullptr) {
        facts.defines_dlopen = defines_function(table, "dlopen");
        facts.imports_dlsym = table.imports("dlsym") || table.imports("dlvsym");
        // One match is enough, and the name found first is kept as evidence: examine quotes it in
        // its note and also uses it to recognise a file that carries a copy of OpenSSL under
        // another name.
        for (const char* name : {"OPENSSL_init_crypto", "OPENSSL_init_ssl", "SSL_CTX_new", "EVP_MD_fetch"})
            if (defines_function(table, name)) {
                facts.openssl_export = name;
                break;
            }
    }
    return facts;
}

// A file that cannot be read or parsed is remembered too, as an empty entry, so each path is tried
// once however many processes mapped it. Callers get null for such a path and must test for it.
const elf_facts* elf_cache::get(const std::string& path) {
    auto it = files_.find(path);
    if (it == files_.end()) it = files_.emplace(path, read_elf(path)).first;
    return it->second ? &*it->second : nullptr;
}

std::optional<long> parse_pid(std::string_view digits) {
    long value = 0;
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
    // from_chars stops at the first character that is no digit and reports overflow through error,
    // so the end must be checked as well: "4321" is accepted, "12x" stops early and is refused, as
    // are "0" and anything beyond the range of int.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value <= 0 ||
        value > std::numeric_limits<int>::max())
        return std::nullopt;
    return value;
}

// --- The diagnostics --------------------------------------------------------------

std::vector<image> parse(std::string_view text, long pid) {
    std::vector<image> images;
    // Per process id: the image its lines now belong to, the requests whose
    // objects are yet to be named, and the object whose scopes are listed.
    struct per_pid {
        // An index and not a pointer, because images grows during parsing and may move its
        // elements.
        std::size_t current = 0;
        std::deque<arrival> requested;
        std::deque<arrival> mapped;  // requests whose link maps were made
        std::string listing;
        bool in_initial = false;
    };
    // One state per process id, while images can hold several entries for one id: a new one is
    // opened each time the process turns out to have exec'd another program.
    std::map<long, per_pid> states;
    // Paths with a space, which a scope line's entries can only be told
    // apart by against the names the diagnostics already gave.
    std::set<std::string, std::less<>> spaced;
    const auto known = [&](std::string_view path) {
        if (path.find(' ') != std::string_view::npos) spaced.emplace(path);
    };

    const auto open_image = [&](long who, per_pid& st) {
        image im;
        im.pid = who;
        images.push_back(std::move(im));
        // Pending requests and the listing of the previous program are dropped, so that nothing it
        // asked for is paired with an object of the new one.
        st = per_pid{};
        st.current = images.size() - 1;
    };
    // A forked child's lines: what it loads itself, in the scope it inherited.
    // What its parent had or loads later is not the child's.
    const auto image_of = [&](long who) -> std::size_t {
        auto it = states.find(who);
        if (it == states.end()) {
            per_pid st;
            // The pid passed to parse owns the text, so any other id in it is taken for a child of
            // that process. If the owner has written no line yet there is nothing to inherit, and
            // the child gets a plain new image.
            const auto parent = states.find(pid);
            if (who != pid && parent != states.end()) {
                const image& from = images[parent->second.current];
                image child;
                child.pid = who;
                child.forked_from = pid;
                child.program = from.program;
                child.global_scope = from.global_scope;
                child.inherited = from.inherited;
                // The snapshot is taken at the child's first line: what the parent itself
                // inherited, followed by what it has loaded so far. The child's own order stays
                // empty, so only objects it loads are examined for it.
                child.inherited.insert(child.inherited.end(), from.order.begin(), from.order.end());
                // The child begins past start-up, so a dependency it loads is recorded as needed
                // and not as loaded at start.
                child.started = true;
                // The reference named from points into images and may dangle after this push_back,
                // so all copying from it is done before.
                images.push_back(std::move(child));
                st.current = images.size() - 1;
            } else {
                open_image(who, st);
            }
            it = states.emplace(who, std::move(st)).first;
        }
        return it->second.current;
    };
    const auto add_object = [](image& im, const std::string& path, const arrival& came) {
        // The first arrival recorded for a path is kept; a repeated listing changes nothing.
        // Adding to order and objects together means every path in order has an entry, which
        // examine relies on when it calls at().
        auto [it, fresh] = im.objects.try_emplace(path);
        if (fresh) {
            it->second.path = path;
            it->second.came = came;
            im.order.push_back(path);
        }
    };
    const auto split_scope = [&](std::string_view list) {
        std::vector<std::string> scope;
        while (!list.empty()) {
            while (!list.empty() && list.front() == ' ') list.remove_prefix(1);
            if (list.empty()) break;
            // The longest known name with a space that matches here wins, otherwise the entry ends
            // at the next space. With "/opt/my app/liba.so" known, the list "/opt/my app/liba.so
            // /lib/libc.so.6" splits into two entries instead of three.
            std::size_t length = std::string_view::npos;
            for (const auto& p : spaced)
                if (starts_with(list, p) && (list.size() == p.size() || list[p.size()] == ' ') &&
                    (length == std::string_view::npos || p.size() > length))
                    length = p.size();
            if (length == std::string_view::npos) length = std::min(list.find(' '), list.size());
            scope.emplace_back(list.substr(0, length));
            list.remove_prefix(length);
        }
        return scope;
    };

    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view raw = text.substr(at, end - at);
        // Advanced before any of the continue statements below, so a skipped line cannot stall the
        // loop. For a last line without a newline this goes one past the end, which stops it.
        at = end + 1;

        // "   PID:\tTEXT"
        while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
        const auto colon = raw.find(':');
        if (colon == std::string_view::npos) continue;
        const auto who_parsed = parse_pid(raw.substr(0, colon));
        if (!who_parsed) continue;
        const long who = *who_parsed;
        std::string_view line = raw.substr(colon + 1);
        if (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::size_t current = image_of(who);
        // image_of has already made this entry, so the lookup finds it. References to std::map
        // elements stay valid when others are inserted, so st can be held for the whole line.
        per_pid& st = states[who];
        const auto fresh_image = [&] {
            open_image(who, st);
            // Opening an image can reallocate the vector, so callers must also fetch their image
            // pointer again from the new index.
            current = st.current;
        };
        const std::string_view body = trim(line);

        if (starts_with(body, "file=")) {
            // file=NAME [N];  needed by BY [N] | dynamically loaded by BY [N] | generating link map
            const auto semi = body.find("];");
            if (semi == std::string_view::npos) continue;
            // The slice runs from after "file=" up to and including the bracket. In
            // "file=libm.so.6 [0];" the "];" is at 17, so 13 characters are taken: "libm.so.6
            // [0]".
            const auto name = strip_namespace(body.substr(5, semi + 1 - 5));
            if (!name) continue;
            const std::string_view rest = trim(body.substr(semi + 2));
            if (rest == "generating link map") {
                image* im = &images[current];
                known(*name);
                // Pair the map with its request; one without is the program
                // that the loader was asked to run.
                arrival a;
                // The first open request with exactly this name is taken and removed, so two
                // requests for one name are paired with two maps in the order they were made.
                const auto it = std::find_if(st.requested.begin(), st.requested.end(),
                                             [&](const arrival& r) { return r.requested == *name; });
                if (it != st.requested.end()) {
                    a = *it;
                    st.requested.erase(it);
                } else {
                    // An image that has already started cannot be given a second main program, so
                    // an unrequested map means that the process exec'd and its lines start a new
                    // image.
                    if (im->started) {
                        fresh_image();
                        im = &images[current];
                    }
                    a.kind = arrival::at_start;
                    a.requested = *name;
                    im->program = *name;
                }
                // The request now waits in mapped until an "object=" line gives the path it was
                // resolved to.
                st.mapped.push_back(a);
                continue;
            }
            const bool needed = starts_with(rest, "needed by ");
            const bool opened = starts_with(rest, "dynamically loaded by ");
            if (!needed && !opened) continue;
            // 10 and 22 are the lengths of "needed by " and "dynamically loaded by ".
            const auto by_parsed = strip_namespace(rest.substr(needed ? 10 : 22));
            if (!by_parsed) continue;
            const std::string by(*by_parsed);
            known(by);
            image* im = &images[current];
            // A program the process exec'd: its start-up requests name an
            // object the image so far neither has nor is loading.
            const auto loading = [&](const std::deque<arrival>& q) {
                // Base names are compared because a request can be a bare "libssl.so.3" while the
                // object doing the asking is named by its full path.
                return std::any_of(q.begin(), q.end(),
                                   [&](const arrival& r) { return base_name(r.requested) == base_name(by); });
            };
            if (im->started && needed && !im->objects.count(by) && by != im->program && !in_list(im->inherited, by) &&
                !loading(st.mapped) && !loading(st.requested)) {
                fresh_image();
                im = &images[current];
            }
            // Set after a possible switch to a new image, so it marks the right one. add_file
            // drops a forked child that has no such mark.
            im->own_events = true;
            arrival a;
            // The same "needed by" wording is used at start-up and later, so started tells the two
            // apart.
            a.kind = needed ? (im->started ? arrival::needed : arrival::at_start) : arrival::opened;
            a.requested = *name;
            a.by = by;
            if (!im->started && a.kind == arrival::at_start && im->program.empty()) im->program = by;
            st.requested.push_back(a);
        } else if (body == "Initial object scopes") {
            // A second initial listing in an image that has started belongs to a newly exec'd
            // program.
            if (images[current].started) fresh_image();
            st.in_initial = true;
        } else if (starts_with(body, "object=")) {
            const auto path_parsed = strip_namespace(body.substr(7));
            if (!path_parsed) continue;
            const std::string path(*path_parsed);
            known(path);
            // Scope lines do not name their object; they are attributed to the one remembered
            // here.
            st.listing = path;
            image& im = images[current];
            if (!im.objects.count(path)) {
                // Name the object after the request it answers: the first
                // mapped request with the same file name.
                arrival a;
                // The request may be "libssl.so.3" and the object "/usr/lib/libssl.so.3", hence
                // the comparison by base name. The match is removed, so a second file with the
                // same base name takes the next request.
                const auto it = std::find_if(st.mapped.begin(), st.mapped.end(), [&](const arrival& r) {
                    return base_name(r.requested) == base_name(path);
                });
                if (it != st.mapped.end()) {
                    a = *it;
                    st.mapped.erase(it);
                } else if (st.in_initial) {
                    a.kind = arrival::at_start;
                } else if (in_list(im.inherited, path)) {
                    continue;  // a forked child's inherited object, listed again
                }
                add_object(im, path, a);
            }
        } else if (starts_with(body, "scope ")) {
            const auto sep = body.find(": ");
            // The text between "scope " and ": " must be exactly "0", so the other scopes of an
            // object are passed over: the first one searched is what decides whether an object
            // binds to itself before the program.
            if (st.listing.empty() || sep == std::string_view::npos || body.substr(6, sep - 6) != "0") continue;
            image& im = images[current];
            auto scope = split_scope(body.substr(sep + 2));
            const auto object = im.objects.find(st.listing);
            // Copied here because the same list may be moved into the global scope below. A later
            // listing of the object replaces the earlier scope.
            if (object != im.objects.end()) object->second.first_scope = scope;
            // The first scope 0 of the initial listing is taken as the global scope; later ones in
            // the same image do not replace it. Its first entry also gives the program's name as
            // the loader lists it, unless the name already known has a different base name.
            if (st.in_initial && im.global_scope.empty()) {
                if (!scope.empty() && (im.program.empty() || base_name(scope[0]) == base_name(im.program)))
                    im.program = scope[0];
                im.global_scope = std::move(scope);
            }
        } else if (starts_with(body, "add ") && body.size() > 20 &&
                   body.substr(body.size() - 16) == " to global scope") {
            // " to global scope" is 16 characters and "add " is 4, so the required length above 20
            // leaves at least one character for the name.
            const auto path = strip_namespace(body.substr(4, body.size() - 16 - 4));
            if (!path) continue;
            image& im = images[current];
            im.own_events = true;
            const auto object = im.objects.find(std::string(*path));
            if (object != im.objects.end()) object->second.added_to_global = true;
        } else if (starts_with(body, "binding file ")) {
            // binding file A [N] to B [N]: normal symbol 'NAME'
            const std::string_view rest = body.substr(13);
            // In "A [0] to B [0]: normal symbol ..." the first "] to " ends the source and the
            // last "]: " ends the target. Both slices keep their closing bracket, which
            // strip_namespace needs.
            const auto to = rest.find("] to ");
            const auto colon_at = rest.rfind("]: ");
            if (to == std::string_view::npos || colon_at == std::string_view::npos || colon_at < to) continue;
            const auto from = strip_namespace(rest.substr(0, to + 1));
            const auto target = strip_namespace(rest.substr(to + 5, colon_at + 1 - (to + 5)));
            if (!from || !target) continue;
            // Counts bindings per pair of files without keeping symbol names. own_events is not
            // set here: a forked child that merely resolves symbols has loaded nothing itself.
            ++images[current].bindings[std::string(*from)][std::string(*target)];
        } else if (starts_with(body, "initialize program:") || starts_with(body, "transferring control:")) {
            if (st.in_initial) images[current].started = true;
            st.in_initial = false;
            st.listing.clear();
        } else if (body.empty()) {
            // A blank line closes the object's listing, so a stray scope line after it is not
            // credited to that object.
            st.listing.clear();
        }
        // From here on requests count as made after start-up. in_initial stays set until the
        // program is initialised, so the remaining objects of the initial listing are still
        // recorded as loaded at start.
        if (st.in_initial && !images[current].global_scope.empty()) images[current].started = true;
    }
    return images;
}

// --- Findings -------------------------------------------------------------------

const char* state_name(state s) {
    switch (s) {
        case state::isolated:
            return "isolated";
        case state::not_deep_bound:
            return "not deep-bound";
        case state::global:
            return "global";
    }
    return "global";
}

// Modules do not count: they are listed because an OpenSSL library opened them.
bool findings::has_openssl() const {
    return std::any_of(libraries.begin(), libraries.end(), [](const library& l) { return !l.module; });
}

bool findings::all_isolated() const {
    // With no OpenSSL library the answer is true, whatever the interposer's state. With one, an
    // inactive interposer makes it false even if each library happens to be isolated. Modules do
    // not affect the result.
    if (!has_openssl()) return true;
    if (!interposer_active) return false;
    return std::all_of(libraries.begin(), libraries.end(),
                       [](const library& l) { return l.module || l.verdict == state::isolated; });
}

namespace {

bool is_openssl(elf_cache& files, const object& o) {
    // The names are tried first, so the file is read only when they do not settle it. The soname
    // catches a renamed file, for example one called crypto.bin whose soname is libcrypto.so.3.
    if (openssl_name(o.path) || openssl_name(o.came.requested)) return true;
    const auto* facts = files.get(o.path);
    return facts != nullptr && openssl_name(facts->soname);
}

// The object's own scope is searched before the global scope, which starts
// with the main program.
bool binds_deep(const image& im, const object& o) {
    // A library opened without deep binding has the global scope first, beginning with the main
    // program; a deep-bound one begins with its own group. If either list was not seen the answer
    // is false, so an object without scope information is not reported as isolated.
    return !o.first_scope.empty() && !im.global_scope.empty() && o.first_scope.front() != im.global_scope.front();
}

state verdict(const image& im, const object& o) {
    // Tested before deep binding: an object in the global scope offers its symbols to the whole
    // process, even when its own lookups start with itself.
    if (o.added_to_global || in_list(im.global_scope, o.path)) return state::global;
    return binds_deep(im, o) ? state::isolated : state::not_deep_bound;
}

// Matches by prefix, so "libc.so.6" and "ld-2.31.so" both count. Used to tell bindings into the C
// library from others, and to leave its dlopen unnamed as the next definition.
bool is_platform(std::string_view path) {
    const auto name = base_name(path);
    return starts_with(name, "libc.so") || starts_with(name, "ld-linux") || starts_with(name, "ld-2.") ||
           starts_with(name, "libdl.so") || starts_with(name, "libpthread.so");
}

// Which definition of dlopen the process's calls reach first, and whether
// that is the interposer, directly or through one that hands them on.
void interposer_state(const image& im, elf_cache& files, const std::string& name, findings& f) {
    const auto ours_in = [&](const std::vector<std::string>& list) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return base_name(p) == name; });
    };
    // Outside the global scope the interposer cannot catch the program's calls. Having it among
    // the loaded or inherited objects only changes the reason given.
    if (!ours_in(im.global_scope)) {
        if (ours_in(im.order) || ours_in(im.inherited)) {
            f.interposer = "inactive (loaded with dlopen after start-up, so the process's dlopen is the C library's)";
        } else {
            f.interposer = "inactive (not mapped)";
        }
        return;
    }
    std::string through;
    // Walks the global scope in the order symbols are looked up. The check above proved that the
    // interposer is in it, so the loop ends through one of its returns.
    for (auto at = im.global_scope.begin(); at != im.global_scope.end(); ++at) {
        const std::string& path = *at;
        if (base_name(path) == name) {
            f.interposer_active = true;
            f.interposer = through.empty() ? "active"
                                           : "active (through " + through +
                                                 ", which defines dlopen first and hands calls on to the next "
                                                 "definition, this one)";
            // What it hands on to: a definition after it other than the C
            // library's, such as a sanitizer runtime's, is named.
            for (auto next = at + 1; next != im.global_scope.end(); ++next) {
                const auto* facts = files.get(*next);
                // Files that cannot be read are passed over as if they defined nothing.
                if (facts == nullptr || !facts->defines_dlopen) continue;
                if (!is_platform(*next)) f.interposer += "; it hands calls on to " + *next + ", the next definition";
                // Only the first definition after the interposer receives its calls, so the search
                // ends there even when that is the C library's and nothing is added to the text.
                break;
            }
            return;
        }
        const auto* facts = files.get(path);
        if (facts == nullptr || !facts->defines_dlopen) continue;
        // A sanitizer runtime, or another library that wraps dlopen, defines
        // it first and looks up the next definition itself.
        if (facts->imports_dlsym && through.empty()) {
            // One such library may stand before the interposer. Its import of dlsym or dlvsym is
            // taken as the sign that it hands calls on; with A importing dlsym and then the
            // interposer, the result is "active (through A...". A second definition in between
            // ends in the inactive case below.
            through = path;
            continue;
        }
        f.interposer = "inactive (mapped after " + path + ", which defines dlopen earlier in the main scope" +
                       (through.empty() ? std::string()
                                        : "; " + through + " defines it first and hands calls on to that one") +
                       ")";
        return;
    }
}

std::string describe_arrival(const image& im, elf_cache& files, const object& o) {
    const arrival& a = o.came;
    switch (a.kind) {
        case arrival::at_start:
            return a.by.empty() || a.by == o.path ? "loaded at start-up" : "needed by " + a.by + " at start-up";
        case arrival::needed:
            return "needed by " + a.by;
        case arrival::opened: {
            const auto opener = im.objects.find(a.by);
            // The opener is judged by its own scope and by being OpenSSL, so this wording is used
            // for modules and engines that an isolated library opened itself.
            if (opener != im.objects.end() && is_openssl(files, opener->second) && binds_deep(im, opener->second))
                return "opened from inside the isolated " + a.by + " as \"" + a.requested + "\"";
            return "opened by " + a.by + " as \"" + a.requested + "\"";
        }
        case arrival::unknown:
            break;
    }
    return "came in unseen";
}

std::string hint(const image& im, elf_cache& files, const object& o, bool interposer_active) {
    const arrival& a = o.came;
    // Comes first because the advice about names and order below has no effect until the
    // interposer receives the dlopen calls.
    if (!interposer_active) return "place the interposer before libc: preload it, or link it ahead of libc";
    if (a.kind == arrival::needed) {
        // libcrypto under a libssl that is not isolated: libssl's hint covers it.
        const auto needer = im.objects.find(a.by);
        if (needer != im.objects.end() && is_openssl(files, needer->second)) return {};
        // Prefers the requested name, usually the soname, over the resolved path: a request for
        // "libcrypto.so.3" is suggested in that form even if the file on disk has a longer name.
        const std::string name(a.requested.empty() ? base_name(o.path) : base_name(a.requested));
        return "open " + name + " by its name before " + a.by + ", which needs it, is opened";
    }
    if (a.kind == arrival::opened) {
        const auto opener = im.objects.find(a.by);
        // An opener that is itself deep-bound gets no advice about names, so the hint stays empty.
        if (opener != im.objects.end() && binds_deep(im, opener->second)) return {};
        if (a.requested.find("libssl.so") == std::string::npos && a.requested.find("libcrypto.so") == std::string::npos)
            return "open it by a name that contains libssl.so or libcrypto.so";
    }
    return {};
}

}  // namespace

findings examine(const image& im, elf_cache& files, const std::string& interposer_name) {
    findings f;
    f.forked_from = im.forked_from;
    f.program = im.program.empty() ? "unknown program" : im.program;
    interposer_state(im, files, interposer_name, f);

    // Collected in a pass of its own, since the module test and the binding counts below must
    // recognise OpenSSL libraries that come later in the load order too.
    std::set<std::string> openssl_paths;
    for (const auto& path : im.order)
        if (is_openssl(files, im.objects.at(path))) openssl_paths.insert(path);
    for (const auto& path : im.order) {
        const object& o = im.objects.at(path);
        const bool own = openssl_paths.count(path) != 0;
        const auto opener = im.objects.find(o.came.by);
        // A module is something that is not OpenSSL but was opened at run time by an OpenSSL
        // library, such as a provider that libcrypto loads. Objects that are neither are left out
        // of the findings.
        const bool module =
            !own && o.came.kind == arrival::opened && opener != im.objects.end() && openssl_paths.count(o.came.by);
        if (!own && !module) continue;
        library l;
        l.module = module;
        l.path = path;
        l.verdict = verdict(im, o);
        l.route = describe_arrival(im, files, o);
        if (l.verdict != state::isolated && own) l.hint = hint(im, files, o, f.interposer_active);
        if (const auto b = im.bindings.find(path); b != im.bindings.end()) {
            // Both counters are set together, which marks the bindings as counted. The reports
            // test own alone and then read libc as well. Without binding lines for the library
            // both stay unset, which is different from zero.
            l.own = 0;
            l.libc = 0;
            for (const auto& [target, n] : b->second) {
                // A companion library counts as the same OpenSSL when it is in the same directory:
                // from /opt/a/libssl.so.3, /opt/a/libcrypto.so.3 is its own and
                // /usr/lib/libcrypto.so.3 is not. A module usually lives elsewhere, so the library
                // that opened it counts as well. openssl_name also covers inherited libraries,
                // which are not in openssl_paths.
                const bool same_openssl = target == path || ((openssl_paths.count(target) || openssl_name(target)) &&
                                                             (directory_of(target) == directory_of(path) ||
                                                              (module && target == o.came.by)));
                if (same_openssl) {
                    *l.own += n;
                } else if (is_platform(target)) {
                    *l.libc += n;
                } else if (const auto* facts = files.get(target);
                           openssl_paths.count(target) || (facts != nullptr && !facts->openssl_export.empty())) {
                    l.other_copies[target] += n;
                }
            }
        }
        f.libraries.push_back(std::move(l));
    }
    if (!f.libraries.empty()) {
        // What makes an OpenSSL library that is not isolated bind another copy.
        for (const auto& path : im.global_scope) {
            // The OpenSSL libraries have their own entries; the note is for a program or another
            // library that carries OpenSSL's symbols inside it.
            if (openssl_paths.count(path)) continue;
            const auto* facts = files.get(path);
            if (facts == nullptr || facts->openssl_export.empty()) continue;
            f.notes.push_back(path + ", early in the global scope, exports OpenSSL's own symbols (" +
                              facts->openssl_export +
                              "): an OpenSSL library or module here that is not isolated binds that copy first");
        }
    }
    return f;
}

// --- The run --------------------------------------------------------------------

// The names are the kernel's fixed numbering on x86-64, as glibc's
// sigabbrev_np gives them; it is not called because the shipped program runs
// on glibc releases older than 2.32, which lack it.
std::string signal_name(int signal) {
    static constexpr const char* names[] = {
        nullptr, "HUP",  "INT",  "QUIT", "ILL",    "TRAP", "ABRT",  "BUS",  "FPE",  "KILL", "USR1",
        "SEGV",  "USR2", "PIPE", "ALRM", "TERM",   "STKFLT", "CHLD", "CONT", "STOP", "TSTP", "TTIN",
        "TTOU",  "URG",  "XCPU", "XFSZ", "VTALRM", "PROF", "WINCH", "POLL", "PWR",  "SYS"};
    // Index 0 is a placeholder, so the signal must be above it. 11 gives "SIGSEGV"; a number past
    // the table, such as a real-time signal's 34, is given in digits.
    if (signal > 0 && signal < static_cast<int>(std::size(names))) return std::string("SIG") + names[signal];
    return std::to_string(signal);
}

namespace {

// The findings as one string, for finding processes that are alike.
std::string key_of(const findings& f) {
    // Whatever the reports print about a process apart from its pid has to be in this key. A
    // finding left out would let processes that differ in it be merged, and only the first one's
    // findings would be shown.
    std::ostringstream k;
    k << f.forked_from << '\n' << f.program << '\n' << f.interposer << '\n';
    for (const auto& l : f.libraries) {
        k << l.module << l.path << '\n' << state_name(l.verdict) << l.route << '\n' << l.hint << '\n';
        if (l.own) k << *l.own << ' ' << *l.libc;
        for (const auto& [t, n] : l.other_copies) k << t << ' ' << n << '\n';
    }
    for (const auto& n : f.notes) k << n << '\n';
    return k.str();
}

const char* const unseen_text =
    "processes started with a cleared environment (env -i) or with LD_DEBUG_OUTPUT changed, set-user-ID and "
    "set-group-ID programs, and static programs write no loader diagnostics, so they are not in this report";

void json_string(std::ostringstream& out, std::string_view s) {
    out << '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out << '\\' << s[i];
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out << "\\u00" << hex[c >> 4] << hex[c & 15];
        } else if (c < 0x80) {
            out << s[i];
        } else {
            // Valid UTF-8 passes; any other byte becomes U+FFFD, so that the
            // document is always valid JSON.
            std::size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            // A sequence cut off by the end of the string is not valid, and this test also keeps
            // the next line from reading past it.
            bool valid = n != 0 && i + n <= s.size();
            for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
            if (valid) {
                out << s.substr(i, n);
                // The loop's own increment accounts for the last byte of the sequence. A byte that
                // is replaced moves on by just one, so what follows it is examined afresh.
                i += n - 1;
            } else {
                out << "\\ufffd";
            }
        }
    }
    out << '"';
}

}  // namespace

// The interposer's name is compared with base names, so it has to be given without a directory.
// with_bindings decides whether the binding counts reach the findings.
run::run(outcome command, bool with_bindings, std::string interposer_name)
    : command_(command), with_bindings_(with_bindings), interposer_name_(std::move(interposer_name)) {}

void run::add(findings f, long pid) {
    // A process that exec'd shows each program it ran; it counts once.
    if (pids_.insert(pid).second) ++processes_;
    // Computed before the findings are moved into a group below.
    const std::string key = key_of(f);
    // groups_.size() is the index the new group will get if the key is fresh; otherwise the stored
    // index of the existing group is used. Groups thus keep the order in which their findings
    // first appeared.
    const auto [it, fresh] = index_.try_emplace(key, groups_.size());
    if (fresh) groups_.push_back({std::move(f), {}});
    auto& pids = groups_[it->second].pids;
    // A process that ran two programs with the same findings is listed once in the group.
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
}

void run::add_file(std::string_view text, long pid) {
    for (auto& im : parse(text, pid)) {
        // Without objects and a scope, nothing about the program was learnt. Skipping it before
        // the next check also means that such an image does not mark the command as seen.
        if (im.objects.empty() && im.global_scope.empty()) continue;
        // A forked child that loaded nothing of its own is its parent's copy.
        if (im.forked_from != 0 && !im.own_events) continue;
        if (im.pid == command_.pid && im.forked_from == 0) command_seen_ = true;
        // With the counts gone, examine leaves the optional counters unset, and both reports then
        // omit the bindings part.
        if (!with_bindings_) im.bindings.clear();
        add(examine(im, files_, interposer_name_), im.pid);
    }
}

// True when no group exists, and for groups without OpenSSL; one group with a library that is not
// isolated makes it false.
bool run::all_isolated() const {
    return std::all_of(groups_.begin(), groups_.end(), [](const group& g) { return g.what.all_isolated(); });
}

std::string run::text() const {
    std::ostringstream out;
    out << "loadinterposer report: ";
    // A signal other than zero means that the command was killed, and the exit status is then not
    // reported.
    if (command_.signal != 0) {
        out << "the command was killed by signal " << command_.signal << " (" << signal_name(command_.signal)
            << "); this is what was loaded up to then\n";
    } else {
        out << "the command exited with status " << command_.exit_status << "\n";
    }
    std::size_t with_openssl = 0, isolated = 0;
    std::vector<long> not_isolated;
    for (const auto& g : groups_) {
        if (!g.what.has_openssl()) continue;
        with_openssl += g.pids.size();
        if (g.what.all_isolated()) {
            isolated += g.pids.size();
        } else {
            not_isolated.insert(not_isolated.end(), g.pids.begin(), g.pids.end());
        }
    }
    out << "summary: " << processes_ << (processes_ == 1 ? " process" : " processes") << " seen, " << with_openssl
        << " with OpenSSL, " << isolated << " of them isolated";
    if (!not_isolated.empty()) {
        out << "; not isolated:";
        for (const long p : not_isolated) out << ' ' << p;
    }
    out << "\nnot seen: " << unseen_text << "\n";
    // No usable diagnostics came from the command's own pid, so it gets an entry of its own here;
    // otherwise it would be absent from the list below without a word.
    if (!command_seen_) {
        out << "process " << command_.pid << ": the command\n"
            << "  interposer: inactive (no loader diagnostics: a static or set-user-ID program, or none was run)\n";
    }
    for (const auto& g : groups_) {
        const findings& f = g.what;
        if (g.pids.size() == 1) {
            out << "process " << g.pids.front();
        } else {
            out << g.pids.size() << " processes";
            std::size_t shown = 0;
            for (const long p : g.pids) {
                // The comparison uses the value before the increment, so 20 pids are printed and a
                // 21st turns into " ...". The JSON report lists them all.
                if (shown++ == 20) {
                    out << " ...";
                    break;
                }
                out << ' ' << p;
            }
        }
        if (f.forked_from != 0) out << " (forked from " << f.forked_from << ")";
        out << ": " << f.program << "\n";
        out << "  interposer: " << f.interposer << "\n";
        for (const auto& l : f.libraries) {
            out << "  " << (l.module ? "module" : "openssl") << ": " << l.path << " " << state_name(l.verdict) << "; "
                << l.route << "\n";
            // Testing own is enough before reading libc too, because examine sets the two
            // together.
            if (l.own) {
                out << "    bindings: " << *l.own << " into itself and its own OpenSSL, " << *l.libc << " into libc";
                for (const auto& [t, n] : l.other_copies) out << ", " << n << " into " << t;
                if (l.other_copies.empty()) out << ", none into another copy";
                out << "\n";
            }
            if (!l.hint.empty()) out << "    hint: " << l.hint << "\n";
        }
        for (const auto& n : f.notes) out << "  note: " << n << "\n";
    }
    return out.str();
}

std::string run::json() const {
    std::ostringstream out;
    out << "{\"command\":{\"pid\":" << command_.pid;
    // One of exit_status and signal is null and the other a number, so a reader can tell the two
    // endings apart without a special value.
    if (command_.signal != 0) {
        out << ",\"exit_status\":null,\"signal\":" << command_.signal;
    } else {
        out << ",\"exit_status\":" << command_.exit_status << ",\"signal\":null";
    }
    // False when the command itself left no usable diagnostics. The JSON has no made-up process
    // entry for that case, unlike the text, so this flag is the sign of it.
    out << ",\"diagnostics_seen\":" << (command_seen_ ? "true" : "false") << "},\"not_seen\":";
    json_string(out, unseen_text);
    out << ",\"all_isolated\":" << (all_isolated() ? "true" : "false") << ",\"processes\":[";
    bool first_group = true;
    for (const auto& g : groups_) {
        const findings& f = g.what;
        out << (first_group ? "" : ",") << "{\"pids\":[";
        first_group = false;
        for (std::size_t i = 0; i < g.pids.size(); ++i) out << (i ? "," : "") << g.pids[i];
        out << "],\"forked_from\":";
        if (f.forked_from != 0) {
            out << f.forked_from;
        } else {
            out << "null";
        }
        out << ",\"program\":";
        json_string(out, f.program);
        out << ",\"interposer\":{\"active\":" << (f.interposer_active ? "true" : "false") << ",\"text\":";
        json_string(out, f.interposer);
        out << "},\"libraries\":[";
        for (std::size_t i = 0; i < f.libraries.size(); ++i) {
            const library& l = f.libraries[i];
            out << (i ? "," : "") << "{\"kind\":\"" << (l.module ? "module" : "openssl") << "\",\"path\":";
            json_string(out, l.path);
            out << ",\"state\":\"" << state_name(l.verdict) << "\",\"route\":";
            json_string(out, l.route);
            out << ",\"hint\":";
            if (l.hint.empty()) {
                out << "null";
            } else {
                json_string(out, l.hint);
            }
            // The key is left out altogether when bindings were not counted, so a reader has to
            // test for it; zero counts mean that they were counted and none fell there.
            if (l.own) {
                out << ",\"bindings\":{\"own\":" << *l.own << ",\"libc\":" << *l.libc << ",\"other_copies\":{";
                bool first = true;
                for (const auto& [t, n] : l.other_copies) {
                    out << (first ? "" : ",");
                    first = false;
                    // Paths are used as object keys here and need the same escaping as values.
                    json_string(out, t);
                    out << ":" << n;
                }
                out << "}}";
            }
            out << "}";
        }
        out << "],\"notes\":[";
        for (std::size_t i = 0; i < f.notes.size(); ++i) {
            out << (i ? "," : "");
            json_string(out, f.notes[i]);
        }
        out << "]}";
    }
    out << "]}\n";
    return out.str();
}

}  // namespace report
