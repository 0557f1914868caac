// SPDX-License-Identifier: MIT
#include "proc.hpp"

#include "limits.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

namespace inspect {

namespace {

// A whole file of /proc (or the process's root) of at most `limit` bytes, or
// nullopt with errno set: EFBIG when it holds more.
std::optional<std::string> slurp(const std::string& path, std::size_t limit = limits::small_file_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Never wait on a FIFO or a device put where a file was expected.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > limit) {
                ::close(fd);
                errno = EFBIG;
                return std::nullopt;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int saved = errno;
        ::close(fd);
        if (n < 0) {
            errno = saved;
            return std::nullopt;
        }
        return text;
    }
}

bool denied(int error) { return error == EACCES || error == EPERM; }

std::vector<mapping> parse_maps(const std::string& text) {
    std::vector<mapping> maps;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        mapping m;
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char perms[8] = {};
        int consumed = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &end, perms, &offset, &major, &minor,
                        &inode, &consumed) < 7)
            continue;
        m.start = start;
        m.end = end;
        m.offset = offset;
        m.perms = perms;
        m.device = makedev(major, minor);
        m.inode = static_cast<ino_t>(inode);
        if (consumed > 0 && static_cast<std::size_t>(consumed) <= line.size()) m.path = line.substr(static_cast<std::size_t>(consumed));
        maps.push_back(std::move(m));
    }
    // In address order, as the kernel lists them, for lookups by address.
    std::sort(maps.begin(), maps.end(), [](const mapping& x, const mapping& y) { return x.start < y.start; });
    return maps;
}

// The fields of /proc/PID/stat the inspector uses, from one reading; nullopt
// when it cannot be read.
struct stat_fields {
    char state = 0;
    std::uint64_t flags = 0;  // PF_* (field 9)
    long threads = 0;         // field 20
    std::string start_time;   // field 22: clock ticks since boot
};
constexpr std::uint64_t pf_exiting = 0x4, pf_kthread = 0x00200000;

std::optional<stat_fields> read_stat(long pid) {
    const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold spaces: count from its end.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    stat_fields f;
    std::string field;
    int i = 3;
    for (; i <= 22 && rest >> field; ++i) {
        if (i == 3) f.state = field.empty() ? '?' : field[0];
        if (i == 9) f.flags = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 20) f.threads = std::strtol(field.c_str(), nullptr, 10);
        if (i == 22) f.start_time = field;
    }
    if (i <= 22) return std::nullopt;
    return f;
}

}  // namespace

std::string start_time(long pid) {
    const auto f = read_stat(pid);
    // A process that has ended but is not yet reaped is gone, but not one
    // whose main thread ended while other threads run; nor is a kernel
    // thread a process with memory to read (told before its memory is
    // opened, which another user may not).
    if (!f || f->state == 'X' || (f->state == 'Z' && f->threads <= 1) || (f->flags & pf_kthread) != 0) return {};
    return f->start_time;
}

namespace {

// Whether its main thread has ended while other threads still run: /proc
// then shows that thread's (empty) maps, and the process cannot be read
// through it.
bool leader_ended_with_threads_left(long pid) {
    const auto f = read_stat(pid);
    return f && f->state == 'Z' && f->threads > 1;
}

// Whether the process is ending (PF_EXITING), has ended, or is gone: one
// that still runs has no memory mapped only while execve replaces it.
bool ending(long pid) {
    const auto f = read_stat(pid);
    return !f || f->state == 'Z' || f->state == 'X' || (f->flags & pf_exiting) != 0;
}

}  // namespace

std::string yama_scope() {
    auto text = slurp("/proc/sys/kernel/yama/ptrace_scope");
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

process::process(long pid) : pid_(pid), dir_("/proc/" + std::to_string(pid)) {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) throw no_such_process{};
    start_time_ = start_time(pid);
    if (start_time_.empty()) throw no_such_process{true};  // a kernel thread, or ended and not yet reaped

    // The memory first: it stays the memory of the program running now, so
    // a program that replaces it (execve) makes every later read fail,
    // rather than the maps and auxiliary vector read next be another
    // program's than the memory.
    mem_ = ::open((dir_ + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem_ < 0 && leader_ended_with_threads_left(pid))
        throw read_failure{report::unseen_reason::unreadable_memory,
                           "its main thread has ended while its other threads run, so /proc shows no memory for it"};
    if (mem_ < 0) {
        // A kernel thread has no memory, nor has a process that just ended.
        if (errno == ESRCH) throw no_such_process{true};
        if (denied(errno)) throw read_failure{report::unseen_reason::permission_denied, dir_ + "/mem"};
        throw failure(report::unseen_reason::unreadable_memory, dir_ + "/mem: " + std::strerror(errno));
    }
    // From here the ptrace check has passed: a file of /proc that is refused
    // now (a program on a FUSE mount that refuses root) is not a refusal of
    // the caller, and the process is not known.
    opened_ = true;
    reload_maps();
    // A kernel thread, or a process that has ended and not yet been reaped;
    // or one caught inside execve, between its old program and its new.
    if (maps_.empty() && leader_ended_with_threads_left(pid))
        throw read_failure{report::unseen_reason::unreadable_memory,
                           "its main thread has ended while its other threads run, so /proc shows no memory for it"};
    if (maps_.empty()) {
        if (start_time(pid).empty() || ending(pid)) throw no_such_process{true};
        throw read_failure{report::unseen_reason::unreadable_memory,
                           "it started another program (execve) while it was read", true};
    }

    // The class of the program the kernel started: a 32-bit process's tables
    // have other sizes, so it is said and never read as if it were 64-bit.
    const int exe = ::open((dir_ + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
    if (exe < 0) {
        if (denied(errno)) throw refused(dir_ + "/exe");
        throw failure(report::unseen_reason::unreadable_memory, dir_ + "/exe: " + std::strerror(errno));
    }
    unsigned char ident[20] = {};
    const ssize_t got = ::pread(exe, ident, sizeof ident, 0);
    ::close(exe);
    if (got != static_cast<ssize_t>(sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        throw failure(report::unseen_reason::foreign_class, "its program is not an ELF file");
    Elf64_Half machine = 0;
    std::memcpy(&machine, ident + 18, sizeof machine);
    if (ident[EI_CLASS] != ELFCLASS64 || machine != EM_X86_64)
        throw read_failure{report::unseen_reason::foreign_class,
                           std::string(ident[EI_CLASS] == ELFCLASS32 ? "32-bit" : "64-bit") + ", machine " +
                               std::to_string(machine)};

    const auto auxv = slurp(dir_ + "/auxv");
    if (!auxv) {
        if (denied(errno)) throw refused(dir_ + "/auxv");
        if (errno == EFBIG) throw over_limit(dir_ + "/auxv", limits::small_file_bytes);
        throw failure(report::unseen_reason::unreadable_memory, dir_ + "/auxv: " + std::strerror(errno));
    }
    for (std::size_t at = 0; at + 16 <= auxv->size(); at += 16) {
        std::uint64_t pair[2];
        std::memcpy(pair, auxv->data() + at, sizeof pair);
        if (pair[0] == AT_NULL) break;
        auxv_[pair[0]] = pair[1];
    }
    if (const auto env = slurp(dir_ + "/environ", limits::environ_bytes)) {
        environ_ = *env;
    } else if (denied(errno)) {
        throw refused(dir_ + "/environ");
    } else if (errno == EFBIG) {
        throw over_limit(dir_ + "/environ", limits::environ_bytes);
    }

}

void process::reload_maps() {
    const auto maps = slurp(dir_ + "/maps", limits::maps_bytes);
    if (!maps) {
        if (denied(errno)) throw refused(dir_ + "/maps");
        if (errno == EFBIG) throw over_limit(dir_ + "/maps", limits::maps_bytes);
        throw failure(report::unseen_reason::unreadable_memory, dir_ + "/maps: " + std::strerror(errno));
    }
    maps_ = parse_maps(*maps);
}

process::~process() {
    if (mem_ >= 0) ::close(mem_);
}

std::optional<std::string> process::environment(const std::string& name) const {
    const std::string prefix = name + "=";
    for (std::size_t at = 0; at < environ_.size();) {
        auto end = environ_.find('\0', at);
        if (end == std::string::npos) end = environ_.size();
        if (environ_.compare(at, prefix.size(), prefix) == 0) return environ_.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return std::nullopt;
}

void process::read(std::uint64_t address, void* out, std::size_t size) const {
    auto* to = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(mem_, to + done, size - done, static_cast<off_t>(address + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        char where[64];
        std::snprintf(where, sizeof where, "%#llx", static_cast<unsigned long long>(address + done));
        throw failure(report::unseen_reason::unreadable_memory,
                      std::string(where) + ": " + (n == 0 ? "end of its memory" : std::strerror(errno)));
    }
}

std::uint64_t process::read_word(std::uint64_t address) const {
    std::uint64_t w = 0;
    read(address, &w, sizeof w);
    return w;
}

std::string process::read_string(std::uint64_t address) const {
    constexpr std::size_t limit = limits::name_bytes;
    std::string s;
    char chunk[256];
    while (s.size() < limit) {
        // Never across a page end in one read: the next page may be unmapped.
        const std::size_t to_page = 4096 - ((address + s.size()) & 4095);
        const std::size_t n = std::min<std::size_t>({sizeof chunk, to_page, limit - s.size()});
        read(address + s.size(), chunk, n);
        const void* nul = std::memchr(chunk, 0, n);
        if (nul != nullptr) {
            s.append(chunk, static_cast<std::size_t>(static_cast<const char*>(nul) - chunk));
            return s;
        }
        s.append(chunk, n);
    }
    throw read_failure{report::unseen_reason::over_limit, "a name of more than " + std::to_string(limit) + " bytes"};
}

const mapping* mapping_at(const std::vector<mapping>& maps, std::uint64_t address) {
    // The kernel lists mappings in address order, none overlapping.
    const auto after = std::upper_bound(maps.begin(), maps.end(), address,
                                        [](std::uint64_t a, const mapping& m) { return a < m.start; });
    if (after == maps.begin()) return nullptr;
    const mapping& m = *(after - 1);
    return address < m.end ? &m : nullptr;
}

bool removed_since_mapped(const mapping& m) {
    constexpr std::string_view deleted = " (deleted)";
    return m.path.size() > deleted.size() &&
           m.path.compare(m.path.size() - deleted.size(), deleted.size(), deleted) == 0;
}

std::string mapped_name(const mapping& m) {
    return removed_since_mapped(m) ? m.path.substr(0, m.path.size() - std::string_view(" (deleted)").size()) : m.path;
}

const mapping* process::mapping_at(std::uint64_t address) const { return inspect::mapping_at(maps_, address); }

int process::open_mapped(const mapping& m, std::string& why) const {
    char range[64];
    std::snprintf(range, sizeof range, "/map_files/%llx-%llx", static_cast<unsigned long long>(m.start),
                  static_cast<unsigned long long>(m.end));
    // The very file mapped, even if replaced or removed since; opening it
    // needs CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE.
    int fd = ::open((dir_ + range).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Else by its path in the process's own root (its mount namespace),
    // checked to be the file still mapped.
    if (m.path.empty() || m.path[0] != '/') {
        why = "no file";
        return -1;
    }
    if (removed_since_mapped(m)) {
        why = mapped_name(m) + ": removed or replaced since it was mapped";
        return -1;
    }
    // The kernel shows the path from the reader's root where the file lies
    // under it (a process in a chroot), else from the process's own mount
    // namespace (a container): its root first, then the reader's own.
    const auto mapped_file = [&](const std::string& path, std::string& problem) {
        const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (f < 0) {
            problem = path + ": " + std::strerror(errno);
            return -1;
        }
        struct stat st {};
        if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != m.inode || st.st_dev != m.device) {
            ::close(f);
            problem = m.path + ": not the file mapped (replaced since it was mapped)";
            return -1;
        }
        return f;
    };
    fd = mapped_file(dir_ + "/root" + m.path, why);
    std::string as_seen_here;
    if (fd < 0 && (fd = mapped_file(m.path, as_seen_here)) < 0) return -1;
    return fd;
}

std::optional<std::string> process::read_own_file(const std::string& path, std::size_t limit) const {
    auto text = slurp(dir_ + "/root" + path, limit);
    if (!text && errno == EFBIG) throw over_limit(path + " in its root", limit);
    return text;
}

read_failure over_limit(const std::string& what, std::size_t limit) {
    return {report::unseen_reason::over_limit, what + ": more than " + std::to_string(limit) + " bytes"};
}

bool process::still_there() const { return start_time(pid_) == start_time_; }

read_failure process::refused(const std::string& path) const {
    if (!opened_) return {report::unseen_reason::permission_denied, path};
    return failure(report::unseen_reason::unreadable_memory, path + ": " + std::strerror(EACCES) +
                                                                 ", although its memory could be opened");
}

read_failure process::failure(report::unseen_reason reason, const std::string& detail) const {
    if (!still_there()) return {report::unseen_reason::exited_mid_read, detail};
    // The memory opened first reads as empty once the program that had it
    // is gone: the process has since started another one, and what was
    // read may mix the two.
    char byte = 0;
    if (mem_ >= 0 && ::pread(mem_, &byte, 1, 0) == 0)
        return {report::unseen_reason::unreadable_memory, "it started another program (execve) while it was read", true};
    return {reason, detail};
}

}  // namespace inspect
