// SPDX-License-Identifier: MIT
// The runner's mechanics on files and directories this test makes: a file
// read while it grows and its read part given back to the device, closed only
// once no one can write to it any more; a file cut short; entries that are
// no diagnostics file; the private directory's form; and the sweep of the
// directories of ended runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// What the runner handed on, as the report would get it.
struct recording_sink final : runner::sink {
    struct file {
        long pid = 0;
        std::string bytes;
        bool closed = false;
        std::vector<report::unseen> problems;
    };
    std::vector<file> files;
    std::vector<std::pair<long, report::unseen>> unseen;

    std::size_t open_file(long pid) override {
        files.push_back({pid, "", false, {}});
        return files.size() - 1;
    }
    void feed(std::size_t f, std::string_view bytes) override { files.at(f).bytes.append(bytes); }
    std::vector<long> writers(std::size_t f) const override { return {files.at(f).pid}; }
    void close_file(std::size_t f, const report::file_note& note) override {
        files.at(f).closed = true;
        files.at(f).problems = note.problems;
    }
    void add_unseen(long pid, report::unseen why) override { unseen.emplace_back(pid, std::move(why)); }
    void add_parent(long, long) override {}
};

// A process id that has ended.
long ended_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

struct directory {
    files::temporary_directory dir{"runner-unit"};
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ~directory() { close(fd); }
};

std::vector<report::unseen_reason> reasons(const std::vector<report::unseen>& problems) {
    std::vector<report::unseen_reason> r;
    for (const auto& p : problems) r.push_back(p.reason);
    return r;
}

TEST(RunnerReader, AGrowingFileIsReadFreedAndClosedOnceNoOneCanWriteIt) {
    directory d;
    recording_sink sink;
    std::ostringstream warn;
    runner::diagnostics_reader reader(d.fd, d.dir.path(), "trace-x", sink, warn);
    const long pid = ended_pid();
    const fs::path path = d.dir.path() / ("trace-x." + std::to_string(pid));
    // Held open for writing, as a forked child that has written nothing yet holds it.
    const int writer = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(writer, 0);
    const std::string line(1023, 'x');
    std::string written;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1024; ++i) {
            ASSERT_EQ(write(writer, (line + "\n").data(), 1024), 1024);
            written += line + "\n";
        }
        reader.poll();
        ASSERT_EQ(sink.files.size(), 1u);
        EXPECT_EQ(sink.files[0].bytes.size(), written.size());
    }
    EXPECT_EQ(sink.files[0].bytes, written);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3 << 20);
    // What was read is a hole: at most the last megabyte and a block still take room.
    EXPECT_LE(st.st_blocks * 512, (1 << 20) + st.st_blksize) << "the read part was not given back";
    EXPECT_FALSE(sink.files[0].closed) << "closed while a process still had it open for writing";
    close(writer);
    reader.poll();
    EXPECT_TRUE(sink.files[0].closed);
    EXPECT_THAT(sink.files[0].problems, IsEmpty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(warn.str(), "");
}

// The last line without its newline, or a device seen full: cut short. A
// file of another user: not to be trusted.
TEST(RunnerReader, AFileCutShortOrOfAnotherUserSaysSo) {
    directory d;
    recording_sink sink;
    std::ostringstream warn;
    runner::diagnostics_reader reader(d.fd, d.dir.path(), "trace-x", sink, warn);
    const long cut = ended_pid(), whole = ended_pid(), other = ended_pid();
    std::ofstream(d.dir.path() / ("trace-x." + std::to_string(cut))) << "     1:\tfile=libssl.so.3 [0];  need";
    std::ofstream(d.dir.path() / ("trace-x." + std::to_string(whole))) << "     1:\tfile=libssl.so.3 [0];\n";
    const fs::path foreign = d.dir.path() / ("trace-x." + std::to_string(other));
    std::ofstream(foreign) << "     1:\tfile=libssl.so.3 [0];\n";
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    reader.poll();
    reader.finish();
    ASSERT_EQ(sink.files.size(), 3u);
    std::map<long, std::vector<report::unseen_reason>> by_pid;
    for (const auto& f : sink.files) {
        EXPECT_TRUE(f.closed);
        by_pid[f.pid] = reasons(f.problems);
    }
    EXPECT_THAT(by_pid[cut], ElementsAre(report::unseen_reason::cut_short));
    EXPECT_THAT(by_pid[whole], IsEmpty());
    if (root) {
        EXPECT_THAT(by_pid[other], ElementsAre(report::unseen_reason::other_user));
        for (const auto& f : sink.files)
            if (f.pid == other) {
                EXPECT_EQ(f.problems.at(0).detail, "uid 65534");
            }
    } else {
        std::cout << "the other user's file is not tried: chown needs root\n";
    }
}

// Entries that are no regular file make their process unseen and are never
// opened (a FIFO would wait); names that are no diagnostics file of the run
// are passed over, said; the others are read.
TEST(RunnerReader, OddEntriesMakeOnlyTheirProcessUnseen) {
    directory d;
    recording_sink sink;
    std::ostringstream warn;
    runner::diagnostics_reader reader(d.fd, d.dir.path(), "trace-x", sink, warn);
    const fs::path p = d.dir.path();
    ASSERT_EQ(mkfifo((p / "trace-x.101").c_str(), 0600), 0);
    fs::create_directory(p / "trace-x.102");
    fs::create_symlink("/etc/passwd", p / "trace-x.103");
    std::ofstream(p / "trace-x.104") << "     104:\tfile=a [0];\n";
    std::ofstream(p / "planted.105") << "     105:\tfile=a [0];\n";
    std::ofstream(p / "trace-x.abc") << "\n";
    reader.poll();
    reader.poll();
    reader.finish();
    std::map<long, report::unseen_reason> unseen;
    for (const auto& [pid, why] : sink.unseen) unseen.emplace(pid, why.reason);
    EXPECT_EQ(sink.unseen.size(), 3u) << "each said once";
    EXPECT_EQ(unseen, (std::map<long, report::unseen_reason>{{101, report::unseen_reason::unreadable},
                                                              {102, report::unseen_reason::unreadable},
                                                              {103, report::unseen_reason::unreadable}}));
    ASSERT_EQ(sink.files.size(), 1u);
    EXPECT_EQ(sink.files[0].pid, 104);
    EXPECT_EQ(sink.files[0].bytes, "     104:\tfile=a [0];\n");
    EXPECT_THAT(warn.str(), testing::HasSubstr("passed over 'planted.105'"));
    EXPECT_THAT(warn.str(), testing::HasSubstr("passed over 'trace-x.abc'"));
}

// More processes at once than this program has descriptors: a file that
// cannot be opened yet waits for one, and is read whole once others close,
// rather than its process being said unreadable.
TEST(RunnerReader, MoreFilesThanDescriptorsAreAllRead) {
    directory d;
    recording_sink sink;
    std::ostringstream warn;
    runner::diagnostics_reader reader(d.fd, d.dir.path(), "trace-x", sink, warn);
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        const long pid = 4000000 + i;  // above any pid_max: no such process
        std::ofstream(d.dir.path() / ("trace-x." + std::to_string(pid))) << "     " << pid << ":\tfile=a [0];\n";
    }
    const auto in_use = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit few = before;
    few.rlim_cur = in_use + count / 4;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    reader.poll();
    reader.finish();
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_THAT(sink.unseen, IsEmpty());
    ASSERT_EQ(sink.files.size(), static_cast<std::size_t>(count));
    for (const auto& f : sink.files) {
        EXPECT_TRUE(f.closed);
        EXPECT_EQ(f.bytes, "     " + std::to_string(f.pid) + ":\tfile=a [0];\n");
    }
}

// --- The private directory and leftovers ---------------------------------------------

bool lock_is_held(const fs::path& dir) {
    const int fd = open((dir / runner::private_directory::lock_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

TEST(RunnerDirectory, IsAbsoluteWritableByAllListableByItsOwnerAndLocked) {
    const files::temporary_directory work("runner-dir");
    const fs::path previous = fs::current_path();
    fs::current_path(work.path());
    std::string error;
    EXPECT_FALSE(runner::private_directory::make("relative", error)) << "made under a TMPDIR that does not exist";
    fs::create_directory(work.path() / "relative");
    auto dir = runner::private_directory::make("relative", error);
    fs::current_path(previous);
    ASSERT_TRUE(dir) << error;
    EXPECT_EQ(fs::path(dir->path()).parent_path(), fs::canonical(work.path() / "relative"));
    EXPECT_EQ(files::mode_of(dir->path()), 01733u);
    EXPECT_TRUE(lock_is_held(dir->path()));
    EXPECT_THAT(dir->output(), testing::StartsWith(dir->path() + "/trace-"));
    // The loader creates its file with mode 0666 before the umask.
    const mode_t old = umask(022);
    const int fd = open((dir->output() + ".1").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    umask(old);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(files::mode_of(dir->output() + ".1") & 0002, 0002u) << "another user could not append";
    EXPECT_TRUE(dir->remove(error)) << error;
    EXPECT_FALSE(fs::exists(dir->path()));
}

TEST(RunnerDirectory, TheSweepRemovesOnlyDirectoriesNoOneUses) {
    const files::temporary_directory work("runner-sweep");
    const fs::path tmp = work.path();
    const auto made = [&](const std::string& suffix, bool with_lock) {
        const fs::path d = tmp / (std::string(runner::private_directory::name_prefix) + suffix);
        fs::create_directory(d);
        if (with_lock) std::ofstream(d / runner::private_directory::lock_name) << "";
        std::ofstream(d / "trace-y.1") << "x\n";
        return d;
    };
    const fs::path ended = made("ended1", true), held = made("held11", true), named = made("named1", true),
                   fresh_lockless = made("fresh1", false);
    // A live report program: it holds its lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open((held / runner::private_directory::lock_name).c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        [[maybe_unused]] const auto n = write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // A process of an ended run that may still start programs.
    const pid_t user = fork();
    if (user == 0) {
        const std::string value = "LD_DEBUG_OUTPUT=" + (named / "trace-y").string();
        char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
        char* const envp[] = {const_cast<char*>(value.c_str()), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    usleep(200000);
    std::ostringstream warn;
    const auto result = runner::sweep_stale(tmp.string(), warn);
    kill(holder, SIGKILL);
    kill(user, SIGKILL);
    waitpid(holder, nullptr, 0);
    waitpid(user, nullptr, 0);
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(named));
    EXPECT_TRUE(fs::exists(fresh_lockless)) << "a directory whose lock is not made yet";
    EXPECT_THAT(result.removed, ElementsAre(ended.string()));
    EXPECT_THAT(result.in_use, ElementsAre(named.string()));
    EXPECT_EQ(warn.str(), "");
    // Once its holder and its user are gone, the next sweep removes them.
    const auto again = runner::sweep_stale(tmp.string(), warn);
    EXPECT_FALSE(fs::exists(held));
    EXPECT_FALSE(fs::exists(named));
    EXPECT_TRUE(fs::exists(fresh_lockless));
}

// Runs that start at once: one's sweep must never take a directory another
// is still making (its lock file there, not yet locked), or that run's
// loader writes into its processes' standard output.
TEST(RunnerDirectory, TheSweepNeverTakesADirectoryBeingMade) {
    const files::temporary_directory work("runner-race");
    const pid_t sweeper = fork();
    if (sweeper == 0) {
        std::ostringstream ignored;
        for (;;) runner::sweep_stale(work.path().string(), ignored);
    }
    int lost = 0;
    std::string first_loss;
    // As many runs as two seconds allow (about one in two hundred was lost).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
        std::string error;
        auto dir = runner::private_directory::make(work.path().string(), error);
        if (!dir) {
            ++lost;
            if (first_loss.empty()) first_loss = error;
            continue;
        }
        if (!fs::exists(dir->path()) || !lock_is_held(dir->path())) {
            ++lost;
            if (first_loss.empty()) first_loss = dir->path() + " was taken";
        }
        dir->remove(error);
    }
    kill(sweeper, SIGKILL);
    waitpid(sweeper, nullptr, 0);
    EXPECT_EQ(lost, 0) << first_loss;
}

}  // namespace
