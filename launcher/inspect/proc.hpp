// SPDX-License-Identifier: MIT
// A running process, read through /proc only: its maps, auxiliary vector and
// environment, its memory with pread on /proc/PID/mem, and the files it maps
// through /proc/PID/map_files or /proc/PID/root. Nothing attaches to it,
// stops it or writes to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/findings.hpp"

namespace inspect {

// Why a process could not be read: thrown by every read, caught per process.
struct read_failure {
    report::unseen_reason reason;
    std::string detail;
    bool replaced = false;  // it started another program (execve) while it was read
};

// Thrown when the process id names no process at all.
struct no_such_process {
    bool no_memory = false;  // it exists, but as a kernel thread or an unreaped ended process
};

struct mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::string perms;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;  // as the kernel shows it: a file, "[vdso]", or empty
    bool operator==(const mapping&) const = default;
};

class process {
public:
    // Opens /proc/PID/maps and /proc/PID/mem; throws no_such_process or read_failure.
    explicit process(long pid);
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    long pid() const { return pid_; }
    const std::vector<mapping>& maps() const { return maps_; }
    const std::map<std::uint64_t, std::uint64_t>& auxv() const { return auxv_; }
    // Reads /proc/PID/maps again, for objects a dlopen mapped since; throws read_failure.
    void reload_maps();
    // The value of an environment variable as the process started with it.
    std::optional<std::string> environment(const std::string& name) const;

    // Exactly `size` bytes at `address`, or read_failure (unreadable memory, or
    // the process ended).
    void read(std::uint64_t address, void* out, std::size_t size) const;
    std::uint64_t read_word(std::uint64_t address) const;
    // A NUL-terminated name of limits::name_bytes at most, else over_limit.
    std::string read_string(std::uint64_t address) const;

    // The mapping that holds an address, or null.
    const mapping* mapping_at(std::uint64_t address) const;
    // A descriptor for the file a mapping maps, checked to be that file (device
    // and inode); -1 with `why` set if it cannot be opened.
    int open_mapped(const mapping& m, std::string& why) const;
    // A file as the process sees it (its root), or empty if unreadable;
    // over_limit if it holds more than `limit` bytes.
    std::optional<std::string> read_own_file(const std::string& path, std::size_t limit) const;

    // Still the same process (same id, same start time) as when opened.
    bool still_there() const;
    // The read_failure to throw for a failed read: the process ended, or `reason`.
    read_failure failure(report::unseen_reason reason, const std::string& detail) const;

private:
    // A refusal to read `path`: the caller's lack of rights while the memory
    // is not yet open, else a process that cannot be read.
    read_failure refused(const std::string& path) const;

    long pid_;
    bool opened_ = false;  // its memory was opened: the caller may read it
    std::string dir_;
    int mem_ = -1;
    std::string start_time_;
    std::vector<mapping> maps_;
    std::map<std::uint64_t, std::uint64_t> auxv_;
    std::string environ_;
};

// The mapping of MAPS (in address order) that holds an address, or null.
const mapping* mapping_at(const std::vector<mapping>& maps, std::uint64_t address);
// Whether the kernel shows the mapped file as removed or replaced since, and
// the name it was mapped under either way.
bool removed_since_mapped(const mapping& m);
std::string mapped_name(const mapping& m);

// The failure for something of a process larger than the inspector reads.
read_failure over_limit(const std::string& what, std::size_t limit);

// The clock-tick start time of a process (field 22 of /proc/PID/stat), or
// empty when it has ended or is a kernel thread.
std::string start_time(long pid);

// What /proc/sys/kernel/yama/ptrace_scope says, or empty when there is no Yama.
std::string yama_scope();

}  // namespace inspect
