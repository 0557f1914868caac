// SPDX-License-Identifier: MIT
#include "snapshot.hpp"

#include "limits.hpp"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "analysis.hpp"

namespace inspect {

namespace {

using report::unseen_reason;

// The public layout of r_debug (and r_next, from version 2) and the public
// head of struct link_map, as <link.h> gives them: nothing private to the
// loader is read.
constexpr std::size_t r_version_at = 0, r_map_at = 8, r_state_at = 24, r_next_at = 40;
constexpr std::size_t link_map_size = 40;
constexpr std::size_t most_namespaces = 16;  // the loader's DL_NNS

struct raw_entry {
    std::uint64_t address, l_addr, l_name, l_ld, l_next, l_prev;
    long name_space;
    bool operator==(const raw_entry&) const = default;
};

// The process changed while it was read: it is read again. What still
// holds when its patience runs out is said with `reason`.
struct changed {
    std::string what;
    unseen_reason reason = unseen_reason::unreadable_memory;
};

void pause_briefly() {
    const timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
}

// The object whose segments hold the main program's headers, and its bias.
struct located {
    const mapping* map = nullptr;
    std::shared_ptr<const elf_image> image;
    std::uint64_t bias = 0;
};

located locate(const process& p, image_cache& images, std::uint64_t address, const char* what) {
    located l;
    l.map = p.mapping_at(address);
    if (l.map == nullptr) throw p.failure(unseen_reason::unreadable_memory, std::string(what) + " is not mapped");
    l.image = images.get(p, *l.map);
    const std::uint64_t file_offset = address - l.map->start + l.map->offset;
    for (const auto& s : l.image->loads) {
        if (file_offset >= s.offset && file_offset - s.offset < s.filesz) {
            l.bias = address - (s.vaddr + (file_offset - s.offset));
            return l;
        }
    }
    throw p.failure(unseen_reason::unreadable_memory, std::string(what) + " lies in no segment of " + l.map->path);
}

// r_debug: through the main program's DT_DEBUG, which the loader fills in;
// or the loader's own `_r_debug` when the loader was started as the program
// (ld.so PROGRAM), so that the headers in the auxiliary vector are its own.
std::optional<std::uint64_t> find_r_debug(const process& p, image_cache& images, const located& program,
                                          bool& is_static) {
    if (!program.image->dynamic_vaddr) {
        is_static = true;
        return std::nullopt;
    }
    const std::uint64_t dynamic = program.bias + *program.image->dynamic_vaddr;
    for (std::size_t i = 0; i < 4096; ++i) {
        Elf64_Dyn d;
        p.read(dynamic + i * sizeof d, &d, sizeof d);
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_DEBUG && d.d_un.d_ptr != 0) return d.d_un.d_ptr;
    }
    if (program.image->r_debug_value) return program.bias + *program.image->r_debug_value;
    const auto base = p.auxv().find(AT_BASE);
    // A static position-independent program: dynamic, but no loader ran.
    if (!program.image->has_interp && (base == p.auxv().end() || base->second == 0)) {
        is_static = true;
        return std::nullopt;
    }
    if (base != p.auxv().end() && base->second != 0) {
        const auto loader = locate(p, images, base->second, "the loader (AT_BASE)");
        if (loader.image->r_debug_value) return loader.bias + *loader.image->r_debug_value;
    }
    return std::nullopt;
}

using clock = std::chrono::steady_clock;

// Every namespace's link map, each in order. A loader in the middle of a
// dlopen or dlclose is changing it: read again until it is consistent, a
// few times at least and then until the deadline.
std::vector<raw_entry> walk(const process& p, std::uint64_t r_debug, clock::time_point deadline) {
    for (int attempt = 0; attempt < 3 || clock::now() < deadline; ++attempt, pause_briefly()) {
        std::vector<raw_entry> entries;
        bool consistent = true;
        std::uint64_t r = r_debug;
        for (long ns = 0; r != 0 && static_cast<std::size_t>(ns) < most_namespaces && consistent; ++ns) {
            unsigned char head[48] = {};
            std::int32_t version = 0, state = 0;
            p.read(r, head, 40);
            std::memcpy(&version, head + r_version_at, sizeof version);
            std::memcpy(&state, head + r_state_at, sizeof state);
            if (version < 1) throw p.failure(unseen_reason::unreadable_memory, "r_debug version " + std::to_string(version));
            if (state != r_debug::RT_CONSISTENT) {
                consistent = false;
                break;
            }
            std::uint64_t at = 0;
            std::memcpy(&at, head + r_map_at, sizeof at);
            std::uint64_t previous = 0;
            while (at != 0) {
                if (entries.size() >= limits::link_map_objects)
                    throw read_failure{unseen_reason::over_limit, "a link map of more than " +
                                                                      std::to_string(limits::link_map_objects) + " objects"};
                std::uint64_t lm[link_map_size / 8];
                p.read(at, lm, sizeof lm);
                raw_entry e{at, lm[0], lm[1], lm[2], lm[3], lm[4], ns};
                if (e.l_prev != previous) {  // relinked while read
                    consistent = false;
                    break;
                }
                entries.push_back(e);
                previous = at;
                at = e.l_next;
            }
            r = version >= 2 ? p.read_word(r + r_next_at) : 0;
        }
        if (consistent) return entries;
    }
    throw p.failure(unseen_reason::unreadable_memory, "its link map kept changing while it was read");
}

// Each asked-for object's slots, in as few reads as the slots' spread allows.
void read_slots(const process& p, object& o) {
    const auto& slots = o.image->slots;
    std::vector<std::size_t> order(slots.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return slots[a].offset < slots[b].offset; });
    o.slot_values.assign(slots.size(), 0);
    std::vector<unsigned char> buffer;
    for (std::size_t i = 0; i < order.size();) {
        const std::uint64_t first = o.base + slots[order[i]].offset;
        std::size_t j = i + 1;
        while (j < order.size() && o.base + slots[order[j]].offset - first < (1u << 20) &&
               slots[order[j]].offset - slots[order[j - 1]].offset < 4096)
            ++j;
        const std::uint64_t last = o.base + slots[order[j - 1]].offset + 8;
        buffer.resize(last - first);
        p.read(first, buffer.data(), buffer.size());
        for (std::size_t k = i; k < j; ++k)
            std::memcpy(&o.slot_values[order[k]], buffer.data() + (o.base + slots[order[k]].offset - first), 8);
        i = j;
    }
}

// An object read while the loader is relocating it: the loader marks a
// dlopen's link map consistent before it relocates the objects it added.
// Its read-only-after-relocation part is still writable in the maps (read
// before its slots), or slots still hold what the file holds. (Base 0 is a
// program linked at its address, relocated before anything ran.)
const object* unrelocated(const process& p, const std::vector<object>& objects) {
    for (const auto& o : objects) {
        if (o.base == 0 || o.slot_values.empty()) continue;
        const std::uint64_t start = (o.base + o.image->relro_vaddr) & ~std::uint64_t{0xfff};
        const std::uint64_t end = (o.base + o.image->relro_vaddr + o.image->relro_memsz) & ~std::uint64_t{0xfff};
        // The mappings that meet [start, end), found by address.
        const auto& maps = p.maps();
        auto m = std::upper_bound(maps.begin(), maps.end(), start,
                                  [](std::uint64_t a, const mapping& x) { return a < x.start; });
        if (m != maps.begin()) --m;
        for (; start < end && m != maps.end() && m->start < end; ++m)
            if (m->end > start && m->perms.size() > 1 && m->perms[1] == 'w') return &o;
        for (std::size_t k = 0; k < o.slot_values.size(); ++k) {
            const auto& slot = o.image->slots[k];
            if (o.slot_values[k] == slot.initial && !(slot.initial == 0 && slot.weak_undefined)) return &o;
        }
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<const elf_image> image_cache::get(const process& p, const mapping& m) {
    const auto key = std::make_pair(m.device, m.inode);
    if (const auto it = images_.find(key); it != images_.end()) return it->second;
    std::string why;
    const int fd = p.open_mapped(m, why);
    if (fd < 0) throw p.failure(unseen_reason::unreadable_memory, why);
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        throw p.failure(unseen_reason::unreadable_memory, m.path + ": empty or unreadable");
    }
    if (static_cast<std::uint64_t>(st.st_size) > limits::file_bytes) {
        ::close(fd);
        throw over_limit(m.path, limits::file_bytes);
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) throw p.failure(unseen_reason::unreadable_memory, m.path + ": " + std::strerror(errno));
    auto parsed = read_elf_image(static_cast<const unsigned char*>(data), size);
    munmap(data, size);
    if (const auto* problem = std::get_if<elf_problem>(&parsed)) {
        switch (*problem) {
        case elf_problem::foreign_class:
            throw p.failure(unseen_reason::foreign_class, m.path + ": not a 64-bit x86-64 ELF file");
        case elf_problem::too_large:
            throw read_failure{unseen_reason::over_limit, m.path + ": more than " +
                                                              std::to_string(limits::file_symbol_slots) +
                                                              " symbol relocations"};
        case elf_problem::not_elf: throw p.failure(unseen_reason::unreadable_memory, m.path + ": not an ELF file");
        case elf_problem::malformed: break;
        }
        throw p.failure(unseen_reason::unreadable_memory, m.path + ": a malformed ELF file");
    }
    auto image = std::make_shared<elf_image>(std::move(std::get<elf_image>(parsed)));
    image->facts.device = m.device;
    image->facts.inode = m.inode;
    // Kept for the processes read next, up to a bound: past it, the files
    // read so far are forgotten and read again when mapped again.
    if (slots_ + image->slots.size() > limits::process_symbol_slots * 2) {
        images_.clear();
        slots_ = 0;
    }
    slots_ += image->slots.size();
    images_.emplace(key, image);
    return image;
}

image_cache::seen image_cache::look(const process& p, const mapping& m) {
    const auto key = std::make_pair(m.device, m.inode);
    if (const auto it = images_.find(key); it != images_.end()) return {kind::native, it->second, {}};
    if (const auto it = kinds_.find(key); it != kinds_.end()) return {it->second, nullptr, {}};
    std::string why;
    const int fd = p.open_mapped(m, why);
    if (fd < 0) return {kind::other, nullptr, why};
    struct stat st {};
    unsigned char header[EI_NIDENT + 4] = {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool read_header = regular && ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    ::close(fd);
    if (!read_header || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
        kinds_.emplace(key, kind::other);
        return {kind::other, nullptr, {}};
    }
    std::uint16_t type = 0, machine = 0;
    std::memcpy(&type, header + 16, sizeof type);
    std::memcpy(&machine, header + 18, sizeof machine);
    if (header[EI_DATA] == ELFDATA2MSB) {
        type = static_cast<std::uint16_t>((type >> 8) | (type << 8));
        machine = static_cast<std::uint16_t>((machine >> 8) | (machine << 8));
    }
    // Only a program or a shared object can be running code; an object file
    // or a core file mapped as data is no guest.
    if (type != ET_EXEC && type != ET_DYN) {
        kinds_.emplace(key, kind::other);
        return {kind::other, nullptr, {}};
    }
    if (header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB || machine != EM_X86_64) {
        kinds_.emplace(key, kind::foreign);
        return {kind::foreign, nullptr, {}};
    }
    return {kind::native, get(p, m), {}};
}

namespace {

std::uint64_t low_of(std::uint64_t address) { return address; }
std::uint64_t low_of(const object* o) { return o->low; }

// The link map held against what the kernel shows mapped. Each object's
// dynamic section lies where its l_addr puts it, in a mapping of its own file
// at the offset the file gives; and every mapping of an OpenSSL (by name or
// soname, or a file that exports OpenSSL's symbols) lies within an object of
// the link map made from that file. A process that took its OpenSSL out of
// its link map, or pointed an entry elsewhere, is not judged by what it
// claims. (A second, hidden copy of a file whose first copy is in the link
// map is not told apart.) A mapped program or shared object for another machine is an
// emulator's guest (qemu-user, binfmt_misc), which this program cannot read.
void check_against_maps(const process& p, image_cache& images, const snapshot& s) {
    for (const auto& o : s.objects) {
        if (!o.image || !o.image->dynamic_vaddr) continue;
        const std::uint64_t vaddr = *o.image->dynamic_vaddr;
        std::optional<std::uint64_t> offset;
        for (const auto& l : o.image->loads)
            if (vaddr >= l.vaddr && vaddr - l.vaddr < l.filesz) offset = l.offset + (vaddr - l.vaddr);
        const mapping* m = p.mapping_at(o.dynamic);
        if (o.dynamic != o.base + vaddr || !offset || m == nullptr || m->offset + (o.dynamic - m->start) != *offset)
            throw changed{"'" + o.path + "': its l_ld is not where its l_addr and its file put its dynamic section",
                          unseen_reason::link_map_mismatch};
    }
    // Each file's objects by where they start.
    std::map<std::pair<dev_t, ino_t>, std::vector<const object*>> by_file;
    for (const auto& o : s.objects)
        if (o.image) by_file[{o.image->facts.device, o.image->facts.inode}].push_back(&o);
    for (auto& [file, list] : by_file)
        std::sort(list.begin(), list.end(), [](const object* a, const object* b) { return a->low < b->low; });
    for (const auto& m : p.maps()) {
        if (m.inode == 0 || m.path.empty() || m.path[0] != '/') continue;
        const auto seen = images.look(p, m);
        if (seen.what == image_cache::kind::foreign)
            throw read_failure{unseen_reason::foreign_class,
                               "it maps " + m.path + ", a program or shared object for another machine: an emulator's guest"};
        const bool named = report::openssl_name(m.path);
        if (seen.what == image_cache::kind::other) {
            // An OpenSSL by name that cannot be opened, or executable code
            // that cannot be: what it is cannot be told.
            if (!seen.why.empty() && (named || (m.perms.size() > 2 && m.perms[2] == 'x')))
                throw p.failure(unseen_reason::unreadable_memory, seen.why);
            continue;
        }
        const auto& image = *seen.image;
        if (!named && !report::openssl_name(image.facts.soname) && image.facts.openssl_export.empty()) continue;
        // Made from that file, and where the mapping holds its ELF header,
        // an object of its own starts there. (A program may map parts of its
        // own file again elsewhere, as Node.js does with its text.)
        bool covered = false;
        if (const auto it = by_file.find({m.device, m.inode}); it != by_file.end()) {
            const auto& list = it->second;
            covered = m.offset != 0 ||
                      std::binary_search(list.begin(), list.end(), m.start,
                                         [](const auto& a, const auto& b) { return low_of(a) < low_of(b); });
        }
        if (!covered)
            throw changed{m.path + " is mapped, and no object of its link map was made from it there",
                          unseen_reason::link_map_mismatch};
    }
}

// Each entry's object: its name, its file's image, and the slots wanted.
void read_objects(const process& p, image_cache& images, const std::vector<raw_entry>& entries,
                  const std::function<bool(const object&)>& wants_slots, snapshot& s) {
    for (const auto& e : entries) {
        object o;
        o.name_space = e.name_space;
        o.base = e.l_addr;
        o.dynamic = e.l_ld;
        o.path = e.l_name != 0 ? p.read_string(e.l_name) : std::string();
        const mapping* m = e.l_ld != 0 ? p.mapping_at(e.l_ld) : nullptr;
        if (m == nullptr) {
            // An object with no dynamic section mapped cannot be told apart.
            throw p.failure(unseen_reason::unreadable_memory, "the dynamic section of '" + o.path + "' is not mapped");
        }
        if (m->path == "[vdso]") {
            o.vdso = true;
            o.low = m->start;
            o.high = m->end;
            if (o.path.empty()) o.path = "linux-vdso.so.1";
        } else {
            o.image = images.get(p, *m);
            // The name it was mapped under, even if it was removed or replaced since.
            o.file = mapped_name(*m);
            o.low = o.base + o.image->low();
            o.high = o.base + o.image->high();
            if (o.path.empty()) o.path = m->path;
            if (s.glibc_release.empty() && !o.image->glibc_release.empty()) s.glibc_release = o.image->glibc_release;
        }
        s.objects.push_back(std::move(o));
    }
    // The main program is the first object; started as `ld.so PROGRAM`, the
    // headers in the auxiliary vector were the loader's.
    if (!s.objects.empty()) s.program = s.objects.front().path;
    std::size_t slots = 0, wanted = 0;
    for (const auto& o : s.objects)
        if (o.image && wants_slots(o)) {
            slots += o.image->slots.size();
            ++wanted;
        }
    if (wanted > limits::openssl_objects)
        throw read_failure{unseen_reason::over_limit, std::to_string(wanted) + " OpenSSL objects, more than " +
                                                          std::to_string(limits::openssl_objects)};
    if (slots > limits::process_symbol_slots)
        throw read_failure{unseen_reason::over_limit, std::to_string(slots) + " symbol slots to read, more than " +
                                                          std::to_string(limits::process_symbol_slots)};
    for (auto& o : s.objects)
        if (o.image && wants_slots(o)) read_slots(p, o);
}

snapshot read_once(const process& p, image_cache& images, const std::function<bool(const object&)>& wants_slots,
                   clock::time_point deadline) {
    snapshot s;
    s.ld_preload = p.environment("LD_PRELOAD");
    s.system_preload = p.read_own_file("/etc/ld.so.preload", limits::system_preload_bytes);
    const auto phdr = p.auxv().find(AT_PHDR);
    if (phdr == p.auxv().end()) throw p.failure(unseen_reason::unreadable_memory, "no AT_PHDR in its auxiliary vector");
    const auto program = locate(p, images, phdr->second, "the program's headers (AT_PHDR)");
    s.program = program.map->path;

    const auto r_debug = find_r_debug(p, images, program, s.is_static);
    if (!r_debug) {
        if (s.is_static) return s;
        throw p.failure(unseen_reason::unreadable_memory, "no r_debug: the loader has not filled in DT_DEBUG");
    }
    const auto entries = walk(p, *r_debug, deadline);
    // What was read after the walk holds only if the link map is the same
    // after it: a dlclose frees the names and unmaps the segments.
    const auto same_link_map = [&] {
        if (walk(p, *r_debug, deadline) != entries) throw changed{"its link map changed while it was read"};
    };
    try {
        read_objects(p, images, entries, wants_slots, s);
    } catch (const read_failure&) {
        same_link_map();
        throw;
    }
    same_link_map();
    if (const auto* o = unrelocated(p, s.objects)) throw changed{"'" + o->path + "' was being loaded while it was read"};
    check_against_maps(p, images, s);
    s.maps = p.maps();
    return s;
}

}  // namespace

snapshot take_snapshot(process& p, image_cache& images, const std::function<bool(const object&)>& wants_slots,
                       std::chrono::milliseconds patience) {
    // A process that loads and unloads all the time is read again until its
    // patience runs out.
    const auto until = clock::now() + patience;
    for (int steady = 0;;) {
        try {
            return read_once(p, images, wants_slots, until);
        } catch (const changed& c) {
            if (clock::now() > until)
                throw p.failure(c.reason, c.reason == unseen_reason::unreadable_memory ? c.what + ", each time it was read"
                                                                                       : c.what);
            pause_briefly();
            p.reload_maps();
        } catch (const read_failure& f) {
            // Maps read before a dlopen, or memory a dlclose unmapped: read
            // again while its maps change; a failure with the same maps a
            // few times stands.
            if (f.reason == unseen_reason::exited_mid_read || f.reason == unseen_reason::over_limit || f.replaced ||
                clock::now() > until)
                throw;
            const auto before = p.maps();
            p.reload_maps();
            if (p.maps() == before && ++steady >= 10) throw;
            pause_briefly();
        }
    }
}

}  // namespace inspect
