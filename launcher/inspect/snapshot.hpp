// SPDX-License-Identifier: MIT
// What one live process holds, as read: its link maps in order (namespace 0
// first, then the others r_debug version 2 chains), each object's ELF image
// and, for the objects asked for, the live value of every symbol slot. No
// judgement here: classify.hpp turns a snapshot into findings.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elf_image.hpp"
#include "proc.hpp"

namespace inspect {

struct object {
    std::string path;  // the link map's name; the program's path for the main program
    std::string file;  // the file's path as the kernel shows it mapped (empty: as `path`)
    long name_space = 0;
    std::uint64_t base = 0;     // l_addr, the load bias
    std::uint64_t dynamic = 0;  // l_ld, where it says its dynamic section is
    std::uint64_t low = 0;   // the address range its segments span, relocated
    std::uint64_t high = 0;
    bool vdso = false;
    std::shared_ptr<const elf_image> image;  // null for the vDSO
    std::vector<std::uint64_t> slot_values;  // one per image->slots, when read
};

struct snapshot {
    std::string program;
    std::string glibc_release;
    bool is_static = false;
    std::vector<object> objects;
    std::optional<std::string> ld_preload;      // from its environment
    std::optional<std::string> system_preload;  // /etc/ld.so.preload in its root, now
    std::vector<mapping> maps;                  // /proc/PID/maps as the objects were read
};

// ELF images read once per file (device and inode), across processes.
class image_cache {
public:
    // The file a mapping maps, read and parsed; throws read_failure.
    std::shared_ptr<const elf_image> get(const process& p, const mapping& m);

    // What a mapped file is, for holding the link map against the mappings:
    // an object of this machine (its image), an ELF object for another
    // machine, or something else (not ELF, not a regular file, or a file
    // that cannot be opened). Throws read_failure only for an object of this
    // machine that cannot be read whole.
    enum class kind { native, foreign, other };
    struct seen {
        kind what = kind::other;
        std::shared_ptr<const elf_image> image;  // when native
        std::string why;                         // when other and not opened: why
    };
    seen look(const process& p, const mapping& m);

private:
    std::map<std::pair<dev_t, ino_t>, kind> kinds_;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<const elf_image>> images_;
    std::size_t slots_ = 0;  // symbol slots of the images kept
};

// Reads the process; `wants_slots` chooses the objects whose slots are read.
// A process whose link map a dlopen or dlclose changes meanwhile is read
// again, its maps too, for `patience` at most (a few quick tries whatever
// it is). Throws read_failure when it cannot be read whole.
snapshot take_snapshot(process& p, image_cache& images, const std::function<bool(const object&)>& wants_slots,
                       std::chrono::milliseconds patience = std::chrono::seconds(1));

}  // namespace inspect
