// SPDX-License-Identifier: MIT
#include "snapshot.hpp"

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

namespace inspect {

namespace {

using report::unseen_reason;

// The public layout of r_debug (and r_next, from version 2) and the public
// head of struct link_map, as <link.h> gives them: nothing private to the
// loader is read.
constexpr std::size_t r_version_at = 0, r_map_at = 8, r_state_at = 24, r_next_at = 40;
constexpr std::size_t link_map_size = 40;
constexpr std::size_t most_namespaces = 16;   // the loader's DL_NNS
constexpr std::size_t most_objects = 65536;   // a cycle or garbage, not a link map

struct raw_entry {
    std::uint64_t address, l_addr, l_name, l_ld, l_next, l_prev;
    long name_space;
    bool operator==(const raw_entry&) const = default;
};

// The process changed while it was read: it is read again.
struct changed {
    std::string what;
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

// Every namespace's link map, each in order. A loader in the middle of a
// dlopen or dlclose is changing it: read again until it is consistent.
std::vector<raw_entry> walk(const process& p, std::uint64_t r_debug) {
    for (int attempt = 0; attempt < 200; ++attempt, pause_briefly()) {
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
                if (entries.size() >= most_objects)
                    throw p.failure(unseen_reason::unreadable_memory, "a link map of more than 65536 objects");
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
        for (const auto& m : p.maps())
            if (start < end && m.start < end && m.end > start && m.perms.size() > 1 && m.perms[1] == 'w') return &o;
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
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) throw p.failure(unseen_reason::unreadable_memory, m.path + ": " + std::strerror(errno));
    auto parsed = read_elf_image(static_cast<const unsigned char*>(data), size);
    munmap(data, size);
    if (const auto* problem = std::get_if<elf_problem>(&parsed)) {
        throw p.failure(*problem == elf_problem::foreign_class ? unseen_reason::foreign_class
                                                                : unseen_reason::unreadable_memory,
                        m.path + (*problem == elf_problem::malformed ? ": a malformed ELF file" : ": not a 64-bit x86-64 ELF file"));
    }
    auto image = std::make_shared<elf_image>(std::move(std::get<elf_image>(parsed)));
    image->facts.device = m.device;
    image->facts.inode = m.inode;
    images_.emplace(key, image);
    return image;
}

namespace {

// Each entry's object: its name, its file's image, and the slots wanted.
void read_objects(const process& p, image_cache& images, const std::vector<raw_entry>& entries,
                  const std::function<bool(const object&)>& wants_slots, snapshot& s) {
    for (const auto& e : entries) {
        object o;
        o.name_space = e.name_space;
        o.base = e.l_addr;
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
    for (auto& o : s.objects)
        if (o.image && wants_slots(o)) read_slots(p, o);
}

snapshot read_once(const process& p, image_cache& images, const std::function<bool(const object&)>& wants_slots) {
    snapshot s;
    s.ld_preload = p.environment("LD_PRELOAD");
    s.system_preload = p.read_own_file("/etc/ld.so.preload");
    const auto phdr = p.auxv().find(AT_PHDR);
    if (phdr == p.auxv().end()) throw p.failure(unseen_reason::unreadable_memory, "no AT_PHDR in its auxiliary vector");
    const auto program = locate(p, images, phdr->second, "the program's headers (AT_PHDR)");
    s.program = program.map->path;

    const auto r_debug = find_r_debug(p, images, program, s.is_static);
    if (!r_debug) {
        if (s.is_static) return s;
        throw p.failure(unseen_reason::unreadable_memory, "no r_debug: the loader has not filled in DT_DEBUG");
    }
    const auto entries = walk(p, *r_debug);
    // What was read after the walk holds only if the link map is the same
    // after it: a dlclose frees the names and unmaps the segments.
    const auto same_link_map = [&] {
        if (walk(p, *r_debug) != entries) throw changed{"its link map changed while it was read"};
    };
    try {
        read_objects(p, images, entries, wants_slots, s);
    } catch (const read_failure&) {
        same_link_map();
        throw;
    }
    same_link_map();
    if (const auto* o = unrelocated(p, s.objects)) throw changed{"'" + o->path + "' was being loaded while it was read"};
    return s;
}

}  // namespace

snapshot take_snapshot(process& p, image_cache& images, const std::function<bool(const object&)>& wants_slots) {
    // A process that loads and unloads all the time is given a second at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int steady = 0;;) {
        try {
            return read_once(p, images, wants_slots);
        } catch (const changed& c) {
            if (std::chrono::steady_clock::now() > until)
                throw p.failure(unseen_reason::unreadable_memory, c.what + ", each time it was read for a second");
            pause_briefly();
            p.reload_maps();
        } catch (const read_failure& f) {
            // Maps read before a dlopen, or memory a dlclose unmapped: read
            // again while its maps change; a failure with the same maps a
            // few times stands.
            if (f.reason == unseen_reason::exited_mid_read || f.replaced || std::chrono::steady_clock::now() > until)
                throw;
            const auto before = p.maps();
            p.reload_maps();
            if (p.maps() == before && ++steady >= 10) throw;
            pause_briefly();
        }
    }
}

}  // namespace inspect
