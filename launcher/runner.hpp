// SPDX-License-Identifier: MIT
// The report program's runner: the private directory the loader writes its
// diagnostics into, the reading of those files while the run goes on, and the
// supervision of the command and of every process that descends from it.
//
// It knows nothing of what the lines mean: it hands their bytes to a sink (the
// report's run in the program, a recorder in the unit tests) and tells it
// what it saw of each file itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "report/findings.hpp"
#include "report/run.hpp"

namespace runner {

// Where the bytes go. report::run is one; see report_sink.
class sink {
public:
    virtual ~sink() = default;
    virtual std::size_t open_file(long pid) = 0;
    virtual void feed(std::size_t file, std::string_view bytes) = 0;
    virtual std::vector<long> writers(std::size_t file) const = 0;
    virtual void close_file(std::size_t file, const report::file_note& note) = 0;
    virtual void add_unseen(long pid, report::unseen why) = 0;
    // A process's real parent, seen while it lived.
    virtual void add_parent(long pid, long parent) = 0;
};

class report_sink final : public sink {
public:
    explicit report_sink(report::run& r) : r_(r) {}
    std::size_t open_file(long pid) override { return r_.open_file(pid); }
    void feed(std::size_t file, std::string_view bytes) override { r_.feed(file, bytes); }
    std::vector<long> writers(std::size_t file) const override { return r_.writers(file); }
    void close_file(std::size_t file, const report::file_note& note) override { r_.close_file(file, note); }
    void add_unseen(long pid, report::unseen why) override { r_.add_unseen(pid, std::move(why)); }
    void add_parent(long pid, long parent) override { r_.add_parent(pid, parent); }

private:
    report::run& r_;
};

// The number after the last dot of a diagnostics file's name; nullopt when
// there is none, or it is no process id.
std::optional<long> pid_of(std::string_view name);

// --- The private directory -----------------------------------------------------------

// A directory under TMPDIR (made absolute, so that a child that changes
// directory still reaches it) that only this program can list, where every
// process of the run can create its file, whichever user it runs as, and
// where a process that changed user within one process id can still append to
// the file its earlier program made. File names start with a random prefix
// that only the run's processes know (it is in their LD_DEBUG_OUTPUT), so no
// other user can add lines to them. A lock file, held while this program
// lives, tells a later run whether the directory's owner has ended.
class private_directory {
public:
    static constexpr const char* name_prefix = "loadinterposer-report.";
    static constexpr const char* lock_name = "lock";

    // Made under `tmpdir` (TMPDIR's value; empty: /tmp). nullopt with the
    // reason in `error` when it cannot be made.
    static std::optional<private_directory> make(const std::string& tmpdir, std::string& error);
    private_directory(private_directory&& other) noexcept;
    private_directory& operator=(private_directory&&) = delete;
    ~private_directory();  // releases the lock; removing is remove()'s

    const std::string& path() const { return path_; }
    const std::string& parent() const { return parent_; }
    int fd() const { return dir_fd_; }
    // The value of LD_DEBUG_OUTPUT: the loader adds ".PID".
    std::string output() const { return path_ + "/" + file_prefix_; }
    const std::string& file_prefix() const { return file_prefix_; }
    // Why a program that changes to another user within its process id
    // cannot append to its file here (no default ACL); empty when it can.
    const std::string& acl_problem() const { return acl_problem_; }
    // Whether the directory was removed or moved away since it was made
    // (a command that cleans TMPDIR): the loader of every process started
    // since writes its diagnostics into that process's standard output.
    bool gone() const;
    // Whether its path names it now (it may have been moved back).
    bool at_its_path() const;
    // Removes the directory and all in it; false with the reason.
    bool remove(std::string& error);
    // Forgets it without removing it (it stays for a later run to remove).
    void keep();

private:
    private_directory() = default;
    std::string parent_, path_, file_prefix_, acl_problem_;
    int dir_fd_ = -1, lock_fd_ = -1;
    int watch_fd_ = -1;         // inotify: told of a move or removal, however brief
    mutable bool gone_ = false;
    bool removed_ = false;
};

// Removes the private directories in `parent` that belong to this user and
// whose report program has ended (their lock can be taken), unless a live
// process still names one in its LD_DEBUG_OUTPUT and may still write there.
// Directories without a lock file (an older release's) count as ended once
// they are `lockless_age` seconds old. What it removed, or could not, is said
// on `warn` when it could not.
struct sweep_result {
    std::vector<std::string> removed;
    std::vector<std::string> in_use;  // ended owner, but a live process may still write into it
};
sweep_result sweep_stale(const std::string& parent, std::ostream& warn, long lockless_age = 600);

// --- Reading the diagnostics while they grow -----------------------------------------

struct reader_options {
    // Reading stops at this many bytes per file and call, so that one busy
    // writer does not hold the others up.
    std::size_t chunk = 1 << 20;
    // Read space is given back once this much has been read of a file.
    std::size_t release_after = 1 << 20;
    // Files are removed once read; false: left as they are (a directory of
    // diagnostics that someone else wrote and keeps).
    bool remove_files = true;
};

class diagnostics_reader {
public:
    // `dir_fd` and `dir` name the directory; `prefix` the files' name before
    // ".PID" (empty: any name with a process id after its last dot).
    diagnostics_reader(int dir_fd, std::string dir, std::string prefix, sink& s, std::ostream& warn,
                       reader_options options = {});
    ~diagnostics_reader();
    diagnostics_reader(const diagnostics_reader&) = delete;
    diagnostics_reader& operator=(const diagnostics_reader&) = delete;

    // Opens new files, reads what each has gained, frees what was read, and
    // closes (and removes) the files whose writers have all ended and that no
    // process holds open for writing. True when anything changed: bytes came,
    // or a file came or went.
    bool poll();
    // No process of the run is left: reads the rest and closes every file.
    // `running` names processes that may still write (the report was
    // abandoned): their files are closed as still running.
    void finish(const std::set<long>& running = {});

    // Live processes whose lines a file holds but that no longer hold it
    // open (they closed the loader's descriptor, as a daemon that closes
    // every descriptor does): what they load from then on is written
    // nowhere, or into whatever file took the descriptor's number. Processes
    // whose descriptors cannot be read (another user's) are not named.
    std::set<long> lost_writers() const;
    std::size_t open_files() const { return files_.size(); }
    // The processes the open files name: their own, and those that wrote into them.
    std::set<long> writers() const;
    // Bytes read but not yet given back, summed over the open files.
    std::size_t held_bytes() const;

private:
    struct file;
    void discover();
    void read(file& f);
    void release(file& f);
    bool no_writer_left(file& f);
    void finish_file(file& f, bool still_running);
    bool device_full() const;

    int dir_fd_;
    std::string dir_, prefix_;
    sink& sink_;
    std::ostream& warn_;
    reader_options options_;
    std::map<std::string, std::unique_ptr<file>> files_;  // by name
    bool full_before_ = false;  // the device was full at the last look
    bool said_no_release_ = false, said_no_lease_ = false;
    std::set<std::string> passed_over_;    // entries already said to be unusable
    // Entries not opened yet because this program had no descriptor left
    // (more processes at once than its limit): tried again as files close.
    std::map<std::string, long> deferred_;
    uid_t me_;
};

// --- Processes -----------------------------------------------------------------------

// Whether a process has ended: gone, or a zombie.
bool ended(long pid);
// Its parent while it lives; nullopt once it has ended, or for init's children.
std::optional<long> parent_of(long pid);
// The processes whose parent is `parent`, zombies included.
std::set<long> children_of(long parent);
// Every live process whose parent chain reaches `ancestor`.
std::set<long> descendants_of(long ancestor);
// Why a live process cannot write its diagnostics into `dir` (then the
// loader writes them into the process's standard output), or why its files
// would not carry its own process id; nullopt when neither is so, or it
// cannot be told (another user's process).
std::optional<std::string> blind_spot(long pid, const std::string& dir);
// The variable of the two the loader's diagnostics need that a live process
// was started without, or with another value: LD_DEBUG_OUTPUT not `output`
// (its diagnostics go elsewhere), or LD_DEBUG empty or unset (it writes
// none), as with a child started by `env -i`; nullopt when both are as set,
// or its environment cannot be read.
std::optional<std::string> without_diagnostics(long pid, const std::string& output);
// The real or effective user a live process runs as when it is not `me`;
// nullopt when it is, or it cannot be read.
std::optional<uid_t> other_user(long pid, uid_t me);

}  // namespace runner
