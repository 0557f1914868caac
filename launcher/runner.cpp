// SPDX-License-Identifier: MIT
#include "runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace runner {

namespace {

std::string error_text(int error) { return std::strerror(error); }

// "/proc/PID/WHAT", built by appending: GCC's bounds warning misreads the
// inlined copies of a literal put before a temporary string.
std::string proc_path(long pid, const char* what = nullptr) {
    std::string path = "/proc/";
    path += std::to_string(pid);
    if (what != nullptr) {
        path += '/';
        path += what;
    }
    return path;
}

// Reads a small file whole (a /proc entry); nullopt when it cannot be read.
std::optional<std::string> small_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return text;
}

// The process ids under /proc.
std::vector<long> processes() {
    std::vector<long> pids;
    DIR* d = opendir("/proc");
    if (d == nullptr) return pids;
    while (const dirent* e = readdir(d))
        if (const auto pid = pid_of(std::string_view(e->d_name).find('.') == std::string_view::npos
                                        ? std::string(".").append(e->d_name)
                                        : std::string()))
            pids.push_back(*pid);
    closedir(d);
    return pids;
}

// A process's state letter and parent from /proc/PID/stat; the command name
// may hold any byte but ends at the last ')'.
bool stat_of(long pid, char& state, long& parent) {
    const auto text = small_file(proc_path(pid, "stat"));
    if (!text) return false;
    const auto close_paren = text->rfind(')');
    if (close_paren == std::string::npos || close_paren + 4 > text->size()) return false;
    state = (*text)[close_paren + 2];
    parent = std::strtol(text->c_str() + close_paren + 4, nullptr, 10);
    return true;
}

// The default ACL that new files in the directory get instead of the
// creator's umask: read and write for their owner, write for anyone else.
// The loader creates each file with mode 0666 before the umask; a program
// that changes to another user and then runs another program keeps its
// process id, and the loader opens the same file again, now as that user.
bool set_default_acl(const std::string& path, int& error) {
    struct entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t version = 2;               // POSIX_ACL_XATTR_VERSION
    constexpr std::uint16_t user_obj = 0x01, group_obj = 0x04, other = 0x20;
    constexpr std::uint32_t undefined_id = 0xffffffff;
    const entry entries[] = {{user_obj, 6, undefined_id}, {group_obj, 0, undefined_id}, {other, 2, undefined_id}};
    unsigned char value[sizeof version + sizeof entries];
    std::memcpy(value, &version, sizeof version);
    std::memcpy(value + sizeof version, entries, sizeof entries);
    if (setxattr(path.c_str(), "system.posix_acl_default", value, sizeof value, 0) == 0) return true;
    error = errno;
    return false;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No entropy source at all: the clock and the process id still
            // keep names apart, though not secret.
            const auto fallback = std::to_string(std::time(nullptr)) + std::to_string(getpid());
            for (std::size_t i = got; i < bytes; ++i) raw[i] = fallback[i % fallback.size()];
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : raw) {
        const auto c = static_cast<unsigned char>(byte);
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string result = std::string(cwd) + "/" + path;
    std::free(cwd);
    return result;
}

}  // namespace

std::optional<long> pid_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto digits = name.substr(dot + 1);
    if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
    long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// --- The private directory -----------------------------------------------------------

std::optional<private_directory> private_directory::make(const std::string& tmpdir, std::string& error) {
    private_directory d;
    d.parent_ = absolute(tmpdir.empty() ? "/tmp" : tmpdir);
    std::string pattern = d.parent_ + "/" + name_prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a private directory for the loader's diagnostics from '" + pattern +
                "' (TMPDIR): " + error_text(errno);
        return std::nullopt;
    }
    char* real = realpath(pattern.c_str(), nullptr);
    d.path_ = real != nullptr ? real : pattern;
    std::free(real);
    const auto fail = [&](const std::string& what) {
        error = what + " " + d.path_ + ": " + error_text(errno);
        if (d.lock_fd_ >= 0) close(d.lock_fd_);
        if (d.dir_fd_ >= 0) close(d.dir_fd_);
        d.lock_fd_ = d.dir_fd_ = -1;
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
        return std::nullopt;
    };
    // Others may create files but not list them; the sticky bit keeps them
    // from removing or renaming anyone else's.
    if (chmod(d.path_.c_str(), 01733) != 0) return fail("cannot set the mode of");
    d.dir_fd_ = open(d.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d.dir_fd_ < 0) return fail("cannot open");
    // Locked under another name, then renamed: a sweep by another run never
    // finds the lock made but not yet taken, which it would take for an
    // ended run's. Without a lock the directory is new, and a sweep leaves it.
    static constexpr const char* unlocked_name = "lock.new";
    d.lock_fd_ = openat(d.dir_fd_, unlocked_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (d.lock_fd_ < 0 || flock(d.lock_fd_, LOCK_EX) != 0 ||
        renameat(d.dir_fd_, unlocked_name, d.dir_fd_, lock_name) != 0)
        return fail("cannot lock");
    int acl_error = 0;
    // Only a process that changes to another user needs it, and only root's
    // children can: for anyone else nothing is lost.
    if (!set_default_acl(d.path_, acl_error) && geteuid() == 0) d.acl_problem_ = error_text(acl_error);
    d.file_prefix_ = "trace-" + random_hex(8);
    // Without inotify a move is still seen if it lasts until a look.
    d.watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (d.watch_fd_ >= 0 && inotify_add_watch(d.watch_fd_, d.path_.c_str(), IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
        close(d.watch_fd_);
        d.watch_fd_ = -1;
    }
    // The loader adds ".PID" and, when it cannot open the whole name, writes
    // its diagnostics into the process's standard output instead.
    constexpr std::size_t longest_pid = 7;  // PID_MAX_LIMIT, 4194304
    if (d.output().size() + 1 + longest_pid >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return fail("the loader cannot open its diagnostics' files (TMPDIR) in");
    }
    return std::optional<private_directory>(std::move(d));
}

private_directory::private_directory(private_directory&& other) noexcept
    : parent_(std::move(other.parent_)),
      path_(std::move(other.path_)),
      file_prefix_(std::move(other.file_prefix_)),
      acl_problem_(std::move(other.acl_problem_)),
      dir_fd_(other.dir_fd_),
      lock_fd_(other.lock_fd_),
      watch_fd_(other.watch_fd_),
      gone_(other.gone_),
      removed_(other.removed_) {
    other.dir_fd_ = other.lock_fd_ = other.watch_fd_ = -1;
    other.removed_ = true;
}

private_directory::~private_directory() {
    if (watch_fd_ >= 0) close(watch_fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
}

bool private_directory::remove(std::string& error) {
    if (removed_) return true;
    std::error_code failed;
    fs::remove_all(path_, failed);
    if (failed) {
        error = failed.message();
        return false;
    }
    removed_ = true;
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
    return true;
}

void private_directory::keep() { removed_ = true; }

bool private_directory::at_its_path() const {
    struct stat by_fd {}, by_path {};
    return fstat(dir_fd_, &by_fd) == 0 && by_fd.st_nlink != 0 && lstat(path_.c_str(), &by_path) == 0 &&
           by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

bool private_directory::gone() const {
    if (gone_) return true;
    if (watch_fd_ >= 0) {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(watch_fd_, buffer, sizeof buffer)) > 0)
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((e->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) != 0) gone_ = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        if (gone_) return true;
    }
    struct stat by_fd {};
    return fstat(dir_fd_, &by_fd) == 0 && !at_its_path();
}

// --- Leftovers -----------------------------------------------------------------------

sweep_result sweep_stale(const std::string& parent_dir, std::ostream& warn, long lockless_age) {
    sweep_result result;
    const std::string parent = absolute(parent_dir.empty() ? "/tmp" : parent_dir);
    char* real = realpath(parent.c_str(), nullptr);
    const std::string real_parent = real != nullptr ? real : parent;
    std::free(real);
    DIR* d = opendir(real_parent.c_str());
    if (d == nullptr) return result;
    struct candidate {
        std::string path;
        int lock_fd;  // held until it is removed, so that no two runs remove it at once
    };
    std::vector<candidate> ended_owner;
    const std::string prefix = private_directory::name_prefix;
    const uid_t me = geteuid();
    const std::time_t now = std::time(nullptr);
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() != prefix.size() + 6) continue;
        struct stat st {};
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != me)
            continue;
        const int dir = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) continue;
        const int lock = openat(dir, private_directory::lock_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const int lock_error = errno;
        struct stat dir_st {};
        fstat(dir, &dir_st);
        close(dir);
        if (lock >= 0) {
            if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
                ended_owner.push_back({real_parent + "/" + name, lock});
            } else {
                close(lock);
            }
        } else if (lock_error == ENOENT && now - dir_st.st_mtime >= lockless_age) {
            ended_owner.push_back({real_parent + "/" + name, -1});
        }
    }
    closedir(d);
    if (ended_owner.empty()) return result;

    // A process of the ended run may still be running and may still start
    // programs: while one names the directory, it stays, or the loader would
    // write that program's diagnostics into its standard output.
    std::set<std::string> named;
    for (const long pid : processes()) {
        const auto env = small_file(proc_path(pid, "environ"));
        if (!env) continue;
        static constexpr std::string_view key = "LD_DEBUG_OUTPUT=";
        for (std::size_t at = 0; at < env->size();) {
            const std::size_t end = std::min(env->find('\0', at), env->size());
            const std::string_view entry(env->data() + at, end - at);
            if (entry.substr(0, key.size()) == key) {
                const auto value = entry.substr(key.size());
                named.insert(std::string(value.substr(0, value.rfind('/'))));
            }
            at = end + 1;
        }
    }
    for (const auto& c : ended_owner) {
        if (named.count(c.path) != 0) {
            result.in_use.push_back(c.path);
        } else {
            std::error_code failed;
            fs::remove_all(c.path, failed);
            if (failed) {
                warn << "loadinterposer-run: cannot remove " << c.path
                     << ", left by a report that ended: " << failed.message() << "\n";
            } else {
                result.removed.push_back(c.path);
            }
        }
        if (c.lock_fd >= 0) close(c.lock_fd);
    }
    return result;
}

// --- Reading the diagnostics ---------------------------------------------------------

struct diagnostics_reader::file {
    std::string name;
    long pid = 0;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    std::size_t id = 0;
    off_t offset = 0;    // read up to here
    off_t released = 0;  // given back up to here
    blksize_t block = 4096;
    char last = '\n';
    bool filled = false;     // the device was seen full while it was open
    bool unlinked = false;
    bool cannot_release = false;
};

diagnostics_reader::diagnostics_reader(int dir_fd, std::string dir, std::string prefix, sink& s, std::ostream& warn,
                                       reader_options options)
    : dir_fd_(dir_fd),
      dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      sink_(s),
      warn_(warn),
      options_(options),
      me_(geteuid()) {}

diagnostics_reader::~diagnostics_reader() {
    for (auto& [name, f] : files_) ::close(f->fd);
}

std::size_t diagnostics_reader::held_bytes() const {
    std::size_t held = 0;
    for (const auto& [name, f] : files_) held += static_cast<std::size_t>(f->offset - f->released);
    return held;
}

std::set<long> diagnostics_reader::writers() const {
    std::set<long> pids;
    for (const auto& [name, f] : files_) {
        pids.insert(f->pid);
        for (const long w : sink_.writers(f->id)) pids.insert(w);
    }
    return pids;
}

namespace {

// Whether a process is ending (or cannot be looked at): the seventh field
// after the name in its stat is the kernel's flags, and PF_EXITING (0x4) is
// set before an ending process lets go of its descriptors and memory.
bool exiting(long pid) {
    const auto stat_text = small_file(proc_path(pid, "stat"));
    if (!stat_text) return true;
    const auto close_paren = stat_text->rfind(')');
    if (close_paren == std::string::npos) return true;
    const char* at = stat_text->c_str() + close_paren + 1;
    for (int field = 0; field < 6 && *at != '\0'; ++field) {
        while (*at == ' ') ++at;
        while (*at != ' ' && *at != '\0') ++at;
    }
    return (std::strtoul(at, nullptr, 10) & 0x4) != 0;
}

// Whether a live process holds one of the files (device, inode) open; nullopt
// when it cannot be told (its descriptors cannot be read, or it is ending and
// letting go of them all).
std::optional<bool> holds_open(long pid, const std::set<std::pair<dev_t, ino_t>>& files) {
    if (exiting(pid)) return std::nullopt;
    const std::string fds = proc_path(pid, "fd");
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) return std::nullopt;
    bool found = false;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (stat((fds + "/" + e->d_name).c_str(), &st) == 0 && files.count({st.st_dev, st.st_ino}) != 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    if (!found && ended(pid)) return std::nullopt;
    return found;
}

}  // namespace

std::set<long> diagnostics_reader::lost_writers() const {
    // A forked child that wrote into its parent's file and then exec'd
    // after closing its descriptors (a subprocess with close_fds) writes
    // into its own file now: any file of the run will do.
    std::set<std::pair<dev_t, ino_t>> ours;
    std::set<long> pids;
    for (const auto& [name, f] : files_) {
        ours.insert({f->device, f->inode});
        pids.insert(f->pid);
        for (const long w : sink_.writers(f->id)) pids.insert(w);
    }
    std::set<long> lost;
    for (const long p : pids)
        if (!ended(p) && holds_open(p, ours) == false) lost.insert(p);
    return lost;
}

bool diagnostics_reader::device_full() const {
    struct statvfs st {};
    if (fstatvfs(dir_fd_, &st) != 0) return false;
    return st.f_bavail == 0 || st.f_bfree == 0 || (st.f_files != 0 && st.f_favail == 0);
}

void diagnostics_reader::discover() {
    const int copy = dup(dir_fd_);
    if (copy < 0) return;
    DIR* d = fdopendir(copy);
    if (d == nullptr) {
        close(copy);
        return;
    }
    rewinddir(d);
    const auto pass_over = [&](const std::string& name, const std::string& why) {
        passed_over_.insert(name);
        warn_ << "loadinterposer-run: passed over '" << name << "' in " << dir_ << ": " << why << "\n";
    };
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == private_directory::lock_name) continue;
        if (files_.count(name) != 0 || passed_over_.count(name) != 0) continue;
        const auto pid = pid_of(name);
        const bool ours = prefix_.empty() || (name.size() > prefix_.size() + 1 &&
                                              name.compare(0, prefix_.size(), prefix_) == 0 &&
                                              name[prefix_.size()] == '.');
        if (!ours || !pid || (!prefix_.empty() && name.size() != prefix_.size() + 1 + std::to_string(*pid).size())) {
            pass_over(name, "not a diagnostics file of this run");
            continue;
        }
        deferred_.erase(name);
        // Looked at before it is opened, so that a FIFO or a device is never opened.
        struct stat before {};
        if (fstatat(dir_fd_, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            passed_over_.insert(name);
            sink_.add_unseen(*pid, {report::unseen_reason::unreadable, error_text(errno)});
            continue;
        }
        if (!S_ISREG(before.st_mode)) {
            passed_over_.insert(name);
            sink_.add_unseen(*pid, {report::unseen_reason::unreadable,
                                    S_ISLNK(before.st_mode) ? "a symbolic link" : "not a regular file"});
            continue;
        }
        const int fd = openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            deferred_[name] = *pid;
            continue;
        }
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_ino != before.st_ino || !S_ISREG(st.st_mode)) {
            const int error = fd < 0 ? errno : EAGAIN;
            if (fd >= 0) close(fd);
            passed_over_.insert(name);
            sink_.add_unseen(*pid, {report::unseen_reason::unreadable,
                                    error == EAGAIN ? "replaced while it was opened" : error_text(error)});
            continue;
        }
        auto f = std::make_unique<file>();
        f->name = name;
        f->pid = *pid;
        f->fd = fd;
        f->device = st.st_dev;
        f->inode = st.st_ino;
        f->owner = st.st_uid;
        f->block = st.st_blksize > 0 ? st.st_blksize : 4096;
        f->id = sink_.open_file(*pid);
        files_[name] = std::move(f);
    }
    closedir(d);
}

void diagnostics_reader::read(file& f) {
    char buffer[1 << 16];
    std::size_t budget = options_.chunk;
    while (budget > 0) {
        const ssize_t n = pread(f.fd, buffer, std::min(sizeof buffer, budget), f.offset);
        if (n > 0) {
            sink_.feed(f.id, std::string_view(buffer, static_cast<std::size_t>(n)));
            f.offset += n;
            f.last = buffer[n - 1];
            budget -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            warn_ << "loadinterposer-run: cannot read " << dir_ << "/" << f.name << ": " << error_text(errno) << "\n";
            break;
        }
    }
}

// Gives the blocks already read back to the device, while the file's
// writers go on appending: its size stays, its start becomes a hole.
void diagnostics_reader::release(file& f) {
    if (f.unlinked || f.cannot_release || !options_.remove_files) return;
    const off_t upto = f.offset - f.offset % f.block;
    if (upto - f.released < static_cast<off_t>(options_.release_after)) return;
    const int w = openat(dir_fd_, f.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (w < 0 || fstat(w, &st) != 0 || st.st_ino != f.inode) {
        if (w >= 0) close(w);
        f.cannot_release = true;
        return;
    }
    if (fallocate(w, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, f.released, upto - f.released) == 0) {
        f.released = upto;
    } else {
        f.cannot_release = true;
        if (!said_no_release_) {
            said_no_release_ = true;
            warn_ << "loadinterposer-run: cannot give back the room of diagnostics already read in " << dir_ << ": "
                  << error_text(errno) << "; each file keeps it until its processes have ended\n";
        }
    }
    close(w);
}

// No process is left that could add to the file: every process whose lines
// it holds has ended, and none holds it open for writing (a read lease can
// only be had on a file no one has open for writing), so no forked child
// that has written nothing yet is missed. Where a lease cannot be had (not
// the file's owner, or a file system without leases) the file stays open
// until every process of the run has ended.
bool diagnostics_reader::no_writer_left(file& f) {
    if (!ended(f.pid)) return false;
    for (const long w : sink_.writers(f.id))
        if (!ended(w)) return false;
    if (fcntl(f.fd, F_SETLEASE, F_RDLCK) != 0) {
        // Another user's file, for anyone but root, is kept to the end and
        // said as another user's anyway; anything else is this file system's.
        if (errno != EAGAIN && f.owner == me_ && !said_no_lease_) {
            said_no_lease_ = true;
            warn_ << "loadinterposer-run: cannot tell when no process is left to write into the diagnostics in "
                  << dir_ << " (a file lease: " << error_text(errno) << "); they are kept until the run has ended\n";
        }
        return false;
    }
    fcntl(f.fd, F_SETLEASE, F_UNLCK);
    return true;
}

void diagnostics_reader::finish_file(file& f, bool still_running) {
    if (!f.unlinked && options_.remove_files) {
        struct stat st {};
        if (fstatat(dir_fd_, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == f.inode)
            unlinkat(dir_fd_, f.name.c_str(), 0);
        f.unlinked = true;
    }
    for (;;) {
        const off_t before = f.offset;
        read(f);
        if (f.offset == before) break;
    }
    report::file_note note;
    if (f.owner != me_) {
        std::string uid = "uid ";
        uid += std::to_string(f.owner);
        note.problems.push_back({report::unseen_reason::other_user, uid});
    }
    if (f.filled) note.problems.push_back({report::unseen_reason::cut_short, "the device was full"});
    if (f.offset > 0 && f.last != '\n')
        note.problems.push_back({report::unseen_reason::cut_short, "no newline at its end"});
    if (still_running) note.problems.push_back({report::unseen_reason::still_running, ""});
    sink_.close_file(f.id, note);
    ::close(f.fd);
}

bool diagnostics_reader::poll() {
    bool full = device_full();
    const std::size_t before = files_.size();
    discover();
    bool changed = files_.size() != before;
    for (auto& [name, f] : files_) {
        const off_t offset = f->offset;
        read(*f);
        changed = changed || f->offset != offset;
        release(*f);
    }
    full = full || device_full();
    if (full || full_before_)
        for (auto& [name, f] : files_) f->filled = true;
    full_before_ = full;
    for (auto it = files_.begin(); it != files_.end();) {
        if (no_writer_left(*it->second)) {
            finish_file(*it->second, false);
            it = files_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    return changed;
}

void diagnostics_reader::finish(const std::set<long>& running) {
    bool full = device_full() || full_before_;
    discover();
    full = full || device_full();
    // Files closed make room for those that had to wait for a descriptor.
    while (!files_.empty()) {
        for (auto& [name, f] : files_) {
            if (full) f->filled = true;
            bool live = running.count(f->pid) != 0;
            for (const long w : sink_.writers(f->id)) live = live || running.count(w) != 0;
            finish_file(*f, live);
        }
        files_.clear();
        if (deferred_.empty()) break;
        discover();
    }
    for (const auto& [name, pid] : deferred_)
        sink_.add_unseen(pid, {report::unseen_reason::unreadable, error_text(EMFILE)});
    deferred_.clear();
}

// --- Processes -----------------------------------------------------------------------

std::optional<long> parent_of(long pid) {
    char state = 0;
    long parent = 0;
    if (!stat_of(pid, state, parent) || state == 'Z' || state == 'X' || parent <= 1) return std::nullopt;
    return parent;
}

bool ended(long pid) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    char state = 0;
    long parent = 0;
    if (!stat_of(pid, state, parent)) return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    return state == 'Z' || state == 'X';
}

std::set<long> children_of(long parent) {
    std::set<long> found;
    for (const long pid : processes()) {
        char state = 0;
        long p = 0;
        if (stat_of(pid, state, p) && p == parent) found.insert(pid);
    }
    return found;
}

std::set<long> descendants_of(long ancestor) {
    std::multimap<long, long> children;
    for (const long pid : processes()) {
        char state = 0;
        long parent = 0;
        if (stat_of(pid, state, parent) && state != 'Z' && state != 'X') children.emplace(parent, pid);
    }
    std::set<long> found;
    std::vector<long> todo{ancestor};
    while (!todo.empty()) {
        const long p = todo.back();
        todo.pop_back();
        const auto [from, to] = children.equal_range(p);
        for (auto it = from; it != to; ++it)
            if (found.insert(it->second).second) todo.push_back(it->second);
    }
    return found;
}

namespace {

// How many pid namespaces, from /proc's down, a process has an id in.
std::size_t namespace_depth(long pid) {
    const auto status = small_file(proc_path(pid, "status"));
    if (!status) return 0;
    const auto at = status->find("\nNSpid:");
    if (at == std::string::npos) return 1;
    const auto end = std::min(status->find('\n', at + 1), status->size());
    std::size_t fields = 0;
    bool in_field = false;
    for (std::size_t i = at + 7; i < end; ++i) {
        const bool blank = (*status)[i] == ' ' || (*status)[i] == '\t';
        if (!blank && !in_field) ++fields;
        in_field = !blank;
    }
    return fields;
}

}  // namespace

std::optional<std::string> without_diagnostics(long pid, const std::string& output) {
    // What it was started with, as the loader read it (the last of a name wins).
    const auto env = small_file(proc_path(pid, "environ"));
    // An ending process's environment reads as empty too.
    if (!env || (env->empty() && (exiting(pid) || ended(pid)))) return std::nullopt;
    std::optional<std::string_view> debug, debug_output;
    for (std::size_t at = 0; at < env->size();) {
        const auto end = std::min(env->find('\0', at), env->size());
        const std::string_view entry(env->data() + at, end - at);
        if (entry.substr(0, 9) == "LD_DEBUG=") debug = entry.substr(9);
        if (entry.substr(0, 16) == "LD_DEBUG_OUTPUT=") debug_output = entry.substr(16);
        at = end + 1;
    }
    if (!debug_output || *debug_output != output) return std::string("LD_DEBUG_OUTPUT");
    if (!debug || debug->empty()) return std::string("LD_DEBUG");
    return std::nullopt;
}

std::optional<uid_t> other_user(long pid, uid_t me) {
    const auto status = small_file(proc_path(pid, "status"));
    if (!status) return std::nullopt;
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const unsigned long real = std::strtoul(status->c_str() + at + 5, &end, 10);
    const unsigned long effective = std::strtoul(end, nullptr, 10);
    if (real != me) return static_cast<uid_t>(real);
    if (effective != me) return static_cast<uid_t>(effective);
    return std::nullopt;
}

std::optional<std::string> blind_spot(long pid, const std::string& dir) {
    // Without /proc (a bare chroot that the whole run shares) there is no
    // other root to look through; the run's processes share this one.
    static const bool proc_mounted = [] {
        struct stat st {};
        return stat("/proc/self/root", &st) == 0;
    }();
    if (!proc_mounted) return std::nullopt;
    const std::string proc = proc_path(pid);
    // Its root and mount namespace, as it resolves paths: a chroot, or a
    // mount namespace with its own TMPDIR, may not hold the directory.
    struct stat here {}, there {}, root {};
    if (stat(dir.c_str(), &here) == 0) {
        const std::string through = proc + "/root" + dir;
        if (stat(through.c_str(), &there) != 0) {
            const int error = errno;
            // A process that is ending has let go of its root before it is
            // a zombie: only a root that is still there can lack the directory.
            if (stat((proc + "/root").c_str(), &root) != 0) return std::nullopt;
            if (error == ENOENT || error == ENOTDIR)
                return std::string("its root or mount namespace does not hold the diagnostics directory");
        } else if (there.st_dev != here.st_dev || there.st_ino != here.st_ino) {
            return std::string("its root or mount namespace holds another directory by that name");
        }
    }
    // In a pid namespace of its own, its files are named by an id that this
    // program's namespace does not know it by.
    static const std::size_t own_depth = namespace_depth(getpid());
    if (namespace_depth(pid) > own_depth) return std::string("in a pid namespace of its own");
    return std::nullopt;
}

}  // namespace runner
