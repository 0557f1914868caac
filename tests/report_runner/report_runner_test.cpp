// SPDX-License-Identifier: MIT
// The report program as the run's parent, through the installed launcher:
// every process of the run in the report, or said unseen with its reason;
// no loader line in the command's own output; TMPDIR left to the command;
// signals while the report is made; the directories of ended runs removed;
// the gates; the report program's usage errors.
//
// Each case that reports on a python process holds the report against the
// loader's own diagnostics of the same program, run without the launcher.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using testing::HasSubstr;

const std::string launcher =
    (fs::path(configured::install_prefix) / configured::install_bindir / "loadinterposer-run").string();
const std::string reporter = (fs::path(configured::install_prefix) / configured::install_libexecdir /
                              "loadinterposer" / "loadinterposer-report")
                                 .string();

#define SKIP_WITHOUT_PYTHON() \
    if (configured::python.empty()) GTEST_SKIP() << "python3 is not installed"
#define SKIP_UNDER_VALGRIND()                                                                              \
    if (!configured::emulator.empty())                                                                     \
    GTEST_SKIP() << "valgrind keeps its own files in TMPDIR and /tmp, which these cases fill or hide from it"

// A line as the loader writes its diagnostics: the process id, a colon, a tab.
bool has_loader_line(const std::string& text) {
    static const std::regex line("(^|\n) *[0-9]+:\t");
    return std::regex_search(text, line);
}

// The OpenSSL libraries the loader itself says a program initialised: its
// own diagnostics of the program run alone, without the launcher.
std::set<std::string> loaders_openssl(const std::vector<std::string>& program) {
    const files::temporary_directory dir("loader");
    const std::string out = (dir.path() / "own").string();
    process::run(program, {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", out}});
    std::set<std::string> found;
    static const std::regex init("calling init: (\\S*lib(ssl|crypto)\\.so[^\\s]*)");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string text = files::bytes(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), init), end; it != end; ++it) found.insert((*it)[1]);
    }
    return found;
}

struct reported {
    process::apart run;
    json report;  // null when there was none, or it was no JSON
    std::string text;
};

// The launcher with --report=FILE in JSON and `options`, from `cwd` when given.
reported launch(const std::vector<std::string>& options, const std::vector<std::string>& command,
                const process::environment& env = {}, const std::string& cwd = "") {
    const files::temporary_directory dir("runner-report");
    const std::string file = (dir.path() / "report.json").string();
    std::vector<std::string> argv;
    if (!cwd.empty()) argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd};
    argv.insert(argv.end(), {launcher, "--report=" + file, "--report-format=json"});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), command.begin(), command.end());
    reported r{process::run_apart(argv, env), nullptr, files::bytes(file)};
    r.report = json::parse(r.text, nullptr, false);
    if (r.report.is_discarded()) r.report = nullptr;
    return r;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The report's groups one of whose programs ends in `program`.
std::vector<json> groups_running(const json& report, const std::string& program) {
    std::vector<json> found;
    if (!report.is_object() || !report.contains("processes")) return found;
    for (const auto& g : report.at("processes"))
        for (const auto& im : g.at("images"))
            if (im.at("program").is_string() && ends_with(im.at("program").get<std::string>(), program)) {
                found.push_back(g);
                break;
            }
    return found;
}

std::set<std::string> openssl_paths(const json& group) {
    std::set<std::string> paths;
    for (const auto& im : group.at("images"))
        for (const auto& lib : im.at("libraries"))
            if (lib.at("kind") == "openssl") paths.insert(lib.at("path").get<std::string>());
    return paths;
}

std::set<std::string> unseen_reasons(const json& group) {
    std::set<std::string> reasons;
    for (const auto& u : group.at("unseen"))
        reasons.insert(u.at("reason").get<std::string>() + " " +
                       (u.at("detail").is_string() ? u.at("detail").get<std::string>() : ""));
    return reasons;
}

// The report's private directories in `dir` (under valgrind, its own files
// are there too).
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(dir, ignored))
        if (e.path().filename().string().rfind("loadinterposer-report.", 0) == 0)
            names.push_back(e.path().filename().string());
    return names;
}

std::vector<std::string> all_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// How long a process runs so that the report sees it while it runs: longer
// where the report program itself runs under valgrind.
const std::string a_while = configured::emulator.empty() ? "0.3" : "3";

// --- Every process of the run --------------------------------------------------------

struct run_case {
    const char* what;
    std::vector<std::string> command;
    process::environment env;
    std::string cwd;
    const char* unseen;  // why the python process is unknown ("reason detail"), or null: seen whole
};

// The case's one python process is in the report with the OpenSSL libraries
// the loader says `python3 -c 'import ssl'` initialises, seen whole or
// unknown as the case says, and no loader line reached the command's output.
void expect_python_reported(const run_case& c) {
    SCOPED_TRACE(c.what);
    const auto expected = loaders_openssl({configured::python, "-c", "import ssl"});
    ASSERT_FALSE(expected.empty()) << "the loader shows no OpenSSL for python3 -c 'import ssl'";
    const auto r = launch({}, c.command, c.env, c.cwd);
    EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
    EXPECT_FALSE(has_loader_line(r.run.out)) << r.run.out;
    EXPECT_FALSE(has_loader_line(r.run.err)) << r.run.err;
    ASSERT_TRUE(r.report.is_object()) << r.text << r.run.err;
    const auto pythons = groups_running(r.report, "python3");
    ASSERT_EQ(pythons.size(), 1u) << r.text;
    EXPECT_EQ(openssl_paths(pythons[0]), expected) << r.text;
    if (c.unseen != nullptr) {
        EXPECT_EQ(pythons[0].at("verdict"), "unknown") << r.text;
        EXPECT_THAT(unseen_reasons(pythons[0]), testing::Contains(std::string(c.unseen))) << r.text;
        EXPECT_EQ(r.report.at("verdict"), "unknown") << r.text;
    } else {
        EXPECT_THAT(unseen_reasons(pythons[0]), testing::IsEmpty()) << r.text;
    }
}

// Processes that outlive the command or leave its directory.
TEST(ReportRunner, EveryProcessOfTheRunIsReported) {
    SKIP_WITHOUT_PYTHON();
    const std::string py = configured::python;
    const files::temporary_directory work("runner-cwd");
    fs::create_directory(work.path() / "tmp");
    for (const run_case& c : {
             run_case{"a background grandchild that outlives the command",
                      {"/bin/sh", "-c", "(sleep 1; exec \"$0\" -c 'import ssl') & exit 0", py}, {}, "", nullptr},
             run_case{"a relative TMPDIR and a child that changes directory",
                      {"/bin/sh", "-c", "cd / && exec \"$0\" -c 'import ssl'", py}, {{"TMPDIR", "tmp"}},
                      work.path().string(), nullptr},
         })
        expect_python_reported(c);
    EXPECT_THAT(entries(work.path() / "tmp"), testing::IsEmpty()) << "the relative TMPDIR kept a directory";
}

// A program that changes to another user keeps its process id and appends
// to its file, as that user (seen while it runs, so it runs a while here); a
// child it starts writes a file of its own, owned by that user. Neither is
// to be trusted, and neither is lost.
TEST(ReportRunner, ProcessesOfAnotherUserAreReportedOrSaidUnseen) {
    SKIP_WITHOUT_PYTHON();
    if (geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
    const std::string setpriv = configured::runner_setpriv;
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
    const std::string py = configured::python;
    const std::vector<std::string> nobody{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    auto own = nobody, child = nobody;
    own.insert(own.end(), {py, "-c", "import ssl, time; time.sleep(" + a_while + ")"});
    child.insert(child.end(), {"/bin/sh", "-c", "\"$0\" -c 'import ssl'; true", py});
    for (const run_case& c : {
             run_case{"a program that changes to another user in its own process", own, {}, "",
                      "other_user uid 65534"},
             run_case{"a child of a process that changed to another user", child, {}, "", "other_user uid 65534"},
         })
        expect_python_reported(c);
}

// A process that the directory cannot be reached from (its own mount
// namespace over TMPDIR), or whose files carry another namespace's process
// ids, makes the run unknown, with the reason. The loader writes the
// diagnostics of a program that cannot open its file into that program's
// standard output; that much cannot be helped, but it is not passed as seen.
TEST(ReportRunner, ProcessesTheDirectoryCannotReachAreSaidUnseen) {
    SKIP_WITHOUT_PYTHON();
    // LeakSanitizer cannot stop the world from inside a user namespace.
    if (sanitizer::active) GTEST_SKIP() << "the " << sanitizer::name << " sanitizer runtime cannot run in the user namespace this test makes";
    if (configured::runner_unshare.empty()) GTEST_SKIP() << "unshare is not installed";
    SKIP_UNDER_VALGRIND();
    const auto probe = process::run({configured::runner_unshare, "-rm", "/bin/true"});
    if (probe.exit_code != 0) GTEST_SKIP() << "cannot make a user and mount namespace: " << probe.output;
    const std::string py = configured::python;
    struct row {
        const char* what;
        std::vector<std::string> command;
        const char* detail;
    };
    const row rows[] = {
        {"a mount namespace with its own /tmp",
         // It lives long enough for the run's look at its processes.
         {configured::runner_unshare, "-rm", "/bin/sh", "-c",
          "mount -t tmpfs none /tmp && \"$0\" -c 'import ssl, time; time.sleep(0.8)'", py},
         "its root or mount namespace does not hold the diagnostics directory"},
        {"a pid namespace of its own",
         {configured::runner_unshare, "-rpf", "--mount-proc", py, "-c", "import ssl, time; time.sleep(0.5)"},
         "in a pid namespace of its own"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        const auto r = launch({}, c.command, {{"TMPDIR", "/tmp"}});
        EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
        ASSERT_TRUE(r.report.is_object()) << r.text << r.run.err;
        EXPECT_EQ(r.report.at("verdict"), "unknown") << r.text;
        bool said = false;
        for (const auto& n : r.report.at("not_seen"))
            said = said || (n.at("reason") == "unreadable" && n.at("detail") == c.detail);
        EXPECT_TRUE(said) << r.text;
    }
}

// --- TMPDIR stays the command's ------------------------------------------------------

// A small device as TMPDIR, in a mount namespace of its own. Diagnostics
// read and removed as they come leave the command its room; a program whose
// diagnostics the full device cut short is unknown, and the command, which
// succeeds without the report, succeeds with it.
TEST(ReportRunner, ASmallTmpdirStaysTheCommands) {
    // An instrumented report program reads too slowly and maps too much for
    // a device of a few megabytes: the plain builds check how it keeps up.
    if (sanitizer::active) GTEST_SKIP() << "the " << sanitizer::name << " sanitizer build is too slow to keep a tiny device from filling";
    SKIP_WITHOUT_PYTHON();
    if (configured::runner_unshare.empty()) GTEST_SKIP() << "unshare is not installed";
    SKIP_UNDER_VALGRIND();
    const std::string py = configured::python;
    const files::temporary_directory work("runner-full");
    const fs::path mount_point = work.path() / "small";
    fs::create_directory(mount_point);
    const auto in_small_tmpdir = [&](const std::string& size, const std::vector<std::string>& options,
                                     const std::string& script) {
        const std::string report = (work.path() / "report.json").string();
        std::vector<std::string> argv{configured::runner_unshare, "-rm", "/bin/sh", "-c",
                                      "mount -t tmpfs -o size=" + size + " none \"$0\" && TMPDIR=\"$0\" exec \"$@\"",
                                      mount_point.string(), launcher, "--report=" + report, "--report-format=json"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"/bin/sh", "-c", script, py});
        reported r{process::run_apart(argv), nullptr, files::bytes(report)};
        r.report = json::parse(r.text, nullptr, false);
        if (r.report.is_discarded()) r.report = nullptr;
        return r;
    };
    const auto probe = process::run({configured::runner_unshare, "-rm", "/bin/sh", "-c",
                                     "mount -t tmpfs -o size=64k none \"$0\"", mount_point.string()});
    if (probe.exit_code != 0) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own: " << probe.output;

    {
        SCOPED_TRACE("diagnostics four times the device's size, then the command needs most of it");
        const auto r = in_small_tmpdir("2m", {"--report-bindings"},
                                       "for i in 1 2 3 4; do \"$0\" -c 'import ssl'; done; sleep 0.3; "
                                       "head -c 1500k /dev/zero > \"$TMPDIR/mine\" && echo wrote");
        EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
        EXPECT_EQ(r.run.out, "wrote\n") << r.run.err;
        EXPECT_FALSE(has_loader_line(r.run.err)) << r.run.err;
        std::size_t pids = 0;
        for (const auto& g : groups_running(r.report, "python3")) pids += g.at("pids").size();
        EXPECT_EQ(pids, 4u) << r.text;
    }
    {
        SCOPED_TRACE("the device is full while a program starts");
        const auto r = in_small_tmpdir("1m", {},
                                       "head -c 2m /dev/zero > \"$TMPDIR/fill\" 2>/dev/null; "
                                       "\"$0\" -c 'import os, ssl; print(os.getpid())'; sleep 0.3; "
                                       "rm \"$TMPDIR/fill\"; head -c 700k /dev/zero > \"$TMPDIR/mine\" && echo wrote");
        EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
        std::smatch printed;
        ASSERT_TRUE(std::regex_match(r.run.out, printed, std::regex("([0-9]+)\nwrote\n"))) << r.run.out << r.run.err;
        EXPECT_FALSE(has_loader_line(r.run.err)) << r.run.err;
        // The start of its diagnostics is lost, the program's name with it: found by its id.
        const long python = std::stol(printed[1]);
        std::vector<json> pythons;
        for (const auto& g : r.report.at("processes"))
            for (const auto& p : g.at("pids"))
                if (p == python) pythons.push_back(g);
        ASSERT_EQ(pythons.size(), 1u) << r.text;
        EXPECT_EQ(pythons[0].at("verdict"), "unknown") << r.text;
        EXPECT_THAT(unseen_reasons(pythons[0]), testing::Contains(testing::StartsWith("cut_short"))) << r.text;
        EXPECT_EQ(r.report.at("verdict"), "unknown") << r.text;
    }
}

// --- Signals and leftovers -----------------------------------------------------------

// Started in the background with its standard output and error thrown away:
// the launcher's process id, to signal it.
pid_t start(const std::vector<std::string>& argv, const process::environment& env) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
        unsetenv("LD_PRELOAD");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// What a process ended with, or nullopt (and it is killed) if it still runs
// after `seconds`.
std::optional<int> wait_status(pid_t pid, double seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i) usleep(20000);
    return fs::exists(path);
}

// A shell that execs the launcher after starting a process substitution
// (`exec 2> >(tee log)`) hands the report program a child that is no part of
// the run and that waits for the program's own output to end: the report is
// made once the run has ended, though that child runs on, and a descendant of
// the run is still waited for.
TEST(ReportRunner, ChildrenFromBeforeTheRunAreNotWaitedFor) {
    struct row {
        const char* what;
        const char* redirect;
        const char* command;
        bool report_to_file;
    };
    for (const row& c : {row{"standard error into a process substitution", "exec 2> >(cat >/dev/null)", "true", false},
                         row{"standard output into one, a grandchild outliving the command",
                             "exec > >(cat >/dev/null)", "(sleep 0.5; touch \"$RAN\") & exit 0", true}}) {
        SCOPED_TRACE(c.what);
        const files::temporary_directory work("runner-foreign");
        const fs::path ran = work.path() / "ran", file = work.path() / "report.txt";
        const std::string report = c.report_to_file ? "--report=" + file.string() : "--report";
        const pid_t pid = start({"/bin/bash", "-c", std::string(c.redirect) + "; exec \"$0\" \"$1\" /bin/sh -c \"$2\"",
                                 launcher, report, c.command},
                                {{"RAN", ran.string()}});
        const auto status = wait_status(pid, 5);
        ASSERT_TRUE(status) << "the report waited for a child that is not the run's";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        if (c.report_to_file) {
            EXPECT_TRUE(fs::exists(ran)) << "the run's grandchild was not waited for";
            EXPECT_THAT(files::bytes(file), testing::StartsWith("loadinterposer report: no openssl\n"));
        }
    }
}

// The report waits for a reader of its FIFO, after the command ended: a
// signal then ends the program at once, as the command ended (124 for a
// gate, which no report could pass), and leaves no directory in TMPDIR.
TEST(ReportRunner, ASignalWhileTheReportIsMadeEndsItAsTheCommandEnded) {
    struct row {
        const char* what;
        std::vector<std::string> options;
        const char* script;
        int exit_code, signal;
    };
    for (const row& c : {row{"a command that succeeded", {}, "touch \"$0\"", 0, 0},
                         row{"with a gate", {"--require-no-clash"}, "touch \"$0\"", 124, 0},
                         row{"a command that failed", {"--require-isolated"}, "touch \"$0\"; exit 3", 3, 0},
                         row{"a command killed by a signal", {}, "touch \"$0\"; kill -HUP $$", -1, SIGHUP}}) {
        SCOPED_TRACE(c.what);
        const files::temporary_directory work("runner-signal");
        const fs::path tmp = work.path() / "tmp", fifo = work.path() / "fifo", ran = work.path() / "ran";
        fs::create_directory(tmp);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> argv{launcher, "--report=" + fifo.string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"/bin/sh", "-c", c.script, ran.string()});
        const pid_t pid = start(argv, {{"TMPDIR", tmp.string()}});
        ASSERT_TRUE(wait_for_file(ran)) << "the command did not run";
        // The private directory goes once every process has ended, just
        // before the report is made; then it waits to open the FIFO.
        for (int i = 0; i < 500 && !entries(tmp).empty(); ++i) usleep(20000);
        ASSERT_THAT(entries(tmp), testing::IsEmpty()) << "the run did not end";
        usleep(200000);
        kill(pid, SIGTERM);
        const auto status = wait_status(pid, 3);
        ASSERT_TRUE(status) << "the signal did not end the report";
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
        } else {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_code) << *status;
        }
        EXPECT_THAT(entries(tmp), testing::IsEmpty());
    }
}

// A report program killed outright leaves its directory; while a process of
// its run still names it, later runs leave it be (or that process's next
// program would write its loader lines into its own output); once none is
// left, the next run removes it. A signal that abandons the wait for a
// descendant that runs on leaves the directory for the same reason, says so,
// and reports the descendant as still running.
TEST(ReportRunner, DirectoriesOfEndedRunsAreRemovedOnceNoProcessOfThemIsLeft) {
    const files::temporary_directory work("runner-stale");
    const fs::path tmp = work.path() / "tmp";
    fs::create_directory(tmp);
    const process::environment env{{"TMPDIR", tmp.string()}};
    const auto later_run = [&] {
        const auto r = process::run_apart({launcher, "--report=" + (work.path() / "later.json").string(), "/bin/true"},
                                          env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    };
    const auto kill_and_reap_elsewhere = [](pid_t pid) {
        kill(pid, SIGKILL);
        for (int i = 0; i < 250 && kill(pid, 0) == 0; ++i) {
            // Reaped by whoever adopted it; a zombie names nothing.
            const std::string state = files::bytes("/proc/" + std::to_string(pid) + "/stat");
            if (state.find(") Z") != std::string::npos) break;
            usleep(20000);
        }
    };
    {
        SCOPED_TRACE("the report program killed");
        const fs::path pid_file = work.path() / "pid";
        const pid_t report = start({launcher, "--report=" + (work.path() / "r.json").string(), "/bin/sh", "-c",
                                    "echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\" && exec sleep 30", pid_file.string()},
                                   env);
        ASSERT_TRUE(wait_for_file(pid_file));
        kill(report, SIGKILL);
        waitpid(report, nullptr, 0);
        const auto left = entries(tmp);
        ASSERT_EQ(left.size(), 1u);
        later_run();
        EXPECT_EQ(entries(tmp), left) << "removed while its command still ran";
        kill_and_reap_elsewhere(std::stoi(files::bytes(pid_file)));
        later_run();
        EXPECT_THAT(entries(tmp), testing::IsEmpty());
    }
    {
        SCOPED_TRACE("the wait for a descendant abandoned");
        const fs::path pid_file = work.path() / "bg";
        const fs::path report_file = work.path() / "abandoned.json";
        const pid_t report =
            start({launcher, "--report=" + report_file.string(), "--report-format=json", "/bin/sh", "-c",
                   "sleep 30 & echo $! $$ > \"$0.new\" && mv \"$0.new\" \"$0\"; exit 0", pid_file.string()},
                  env);
        ASSERT_TRUE(wait_for_file(pid_file));
        // Signalled once the command has ended and been reaped: then the
        // signal is no longer the command's.
        const std::string command_proc = "/proc/" + files::bytes(pid_file).substr(files::bytes(pid_file).find(' ') + 1);
        const fs::path command_dir = command_proc.substr(0, command_proc.find('\n'));
        for (int i = 0; i < 500 && fs::exists(command_dir); ++i) usleep(20000);
        ASSERT_FALSE(fs::exists(command_dir)) << "the command was not reaped";
        usleep(100000);
        kill(report, SIGTERM);
        const auto status = wait_status(report, 5);
        ASSERT_TRUE(status) << "the signal did not end the wait";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        const long sleeper = std::stol(files::bytes(pid_file));
        const json r = json::parse(files::bytes(report_file), nullptr, false);
        bool still_running = false;
        for (const auto& g : r.at("processes"))
            for (const auto& p : g.at("pids"))
                if (p == sleeper)
                    for (const auto& u : g.at("unseen")) still_running = still_running || u.at("reason") == "still_running";
        EXPECT_TRUE(still_running) << r.dump();
        EXPECT_EQ(r.at("verdict"), "unknown");
        EXPECT_EQ(entries(tmp).size(), 1u);
        kill_and_reap_elsewhere(static_cast<pid_t>(sleeper));
        later_run();
        EXPECT_THAT(entries(tmp), testing::IsEmpty());
    }
}

// --- Gates ---------------------------------------------------------------------------

// Both gates fail a succeeding run that could not be seen whole; only
// --require-isolated fails one that was seen whole but is not isolated; a
// failing command keeps its status, a signalled one its signal.
TEST(ReportRunner, GatesFailOnlyASucceedingCommand) {
    SKIP_WITHOUT_PYTHON();
    const std::string py = configured::python;
    struct row {
        const char* what;
        std::vector<std::string> command;
        int isolated, no_clash;  // exit status with each gate; -SIGNAL for a signal
    };
    const row rows[] = {
        {"no OpenSSL", {"/bin/true"}, 0, 0},
        {"OpenSSL needed by a module, not isolated", {py, "-c", "import ssl"}, 124, 0},
        {"a process that changed LD_DEBUG", {"/bin/sh", "-c", "LD_DEBUG=files \"$0\" -c 1 2>/dev/null", py}, 124, 124},
        {"the same, failing", {"/bin/sh", "-c", "LD_DEBUG=files \"$0\" -c 1 2>/dev/null; exit 3", py}, 3, 3},
        // Writing no diagnostics at all, seen while they run: libssl global
        // without the interposer, and the report cannot tell.
        {"a child started with a cleared environment",
         {"/bin/sh", "-c",
          "env -i \"$0\" -c 'import ctypes, time; ctypes.CDLL(\"libssl.so.3\", mode=ctypes.RTLD_GLOBAL); time.sleep(1)'",
          py},
         124, 124},
        // Its directory removed or moved away while the run goes on (a
        // command that cleans TMPDIR): what came after went to stdout.
        {"a command that removes the report's directory",
         {"/bin/sh", "-c", "sleep 0.3; rm -rf \"${LD_DEBUG_OUTPUT%/*}\"; \"$0\" -c 'import ssl' >/dev/null", py}, 124, 124},
        {"a command that moves it away and back",
         {"/bin/sh", "-c",
          "d=${LD_DEBUG_OUTPUT%/*}; mv \"$d\" \"$d.x\"; \"$0\" -c 'import ssl' >/dev/null; mv \"$d.x\" \"$d\"", py},
         124, 124},
        {"a child that sends its diagnostics elsewhere",
         {"/bin/sh", "-c", "LD_DEBUG_OUTPUT=/nonexistent/trace \"$0\" -c 'import ssl, time; time.sleep(1)' >/dev/null", py}, 124, 124},
        {"the same, killed", {"/bin/sh", "-c", "LD_DEBUG=files \"$0\" -c 1 2>/dev/null; kill -TERM $$", py},
         -SIGTERM, -SIGTERM},
    };
    for (const row& c : rows) {
        for (const auto& [gate, expected] : {std::pair{"--require-isolated", c.isolated},
                                             std::pair{"--require-no-clash", c.no_clash}}) {
            SCOPED_TRACE(std::string(c.what) + " " + gate);
            const auto r = launch({gate}, c.command);
            if (expected < 0) {
                EXPECT_EQ(r.run.signal, -expected) << r.run.err;
            } else {
                EXPECT_EQ(r.run.exit_code, expected) << r.run.err << r.text;
            }
            EXPECT_EQ(r.run.err.find("--require") != std::string::npos, expected == 124) << r.run.err;
        }
    }
}

// --- The report program itself -------------------------------------------------------

// Every usage error is one line on standard error and status 125, and
// nothing runs.
TEST(ReportRunner, UsageErrorsAreOneLineAndStatus125) {
    const files::temporary_directory work("runner-usage");
    const std::string ran = (work.path() / "ran").string();
    const std::vector<std::string> command{"--run", "/bin/sh", "-c", "touch \"$0\"", ran};
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--format", "xml", "--run", "/bin/true"},
        {"--format"},
        {"--output"},
        {"--require-isolated", "--require-no-clash", "--run", "/bin/true"},
        {"--run"},
        {"--pid", "12", "--status", "0"},
        {"--pid", "x", "--status", "0", "/tmp"},
        {"--pid", "12", "--status", "0", "--signal", "9", "/tmp"},
        {"--no-such-option", "--run", "/bin/true"},
        {"--pid", "12", "--run", "/bin/true"},
    };
    for (auto argv : cases) {
        std::string shown;
        for (const auto& a : argv) shown += " " + a;
        SCOPED_TRACE(shown);
        argv.insert(argv.begin(), reporter);
        const auto r = process::run_apart(argv);
        EXPECT_EQ(r.exit_code, 125);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(ran));
    }
}

// The second form reads a directory of diagnostics someone kept: an entry
// that cannot be read (a FIFO, which is never waited on, a directory) makes
// only its process unknown, the others are reported, and the files stay.
TEST(ReportRunner, AKeptDirectoryIsReportedEntryByEntry) {
    SKIP_WITHOUT_PYTHON();
    const files::temporary_directory dir("runner-kept");
    const std::string out = (dir.path() / "trace").string();
    const auto ran = process::run({configured::python, "-c", "import ssl, os; print(os.getpid())"},
                                  {{"LD_DEBUG", "files,scopes"}, {"LD_DEBUG_OUTPUT", out}});
    ASSERT_EQ(ran.exit_code, 0);
    const std::string pid = ran.output.substr(0, ran.output.find('\n'));
    ASSERT_EQ(mkfifo((dir.path() / "trace.99999").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "trace.99998");
    const auto before = all_entries(dir.path());
    const auto r = process::run_apart({reporter, "--format", "json", "--pid", pid, "--status", "0", dir.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const json report = json::parse(r.err, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << r.err;
    const auto pythons = groups_running(report, "python3");
    ASSERT_EQ(pythons.size(), 1u) << r.err;
    EXPECT_EQ(openssl_paths(pythons[0]), loaders_openssl({configured::python, "-c", "import ssl"}));
    std::set<long> unknown;
    for (const auto& g : report.at("processes"))
        if (g.at("verdict") == "unknown")
            for (const auto& p : g.at("pids")) unknown.insert(p.get<long>());
    EXPECT_EQ(unknown, (std::set<long>{99998, 99999})) << r.err;
    EXPECT_EQ(report.at("verdict"), "unknown");
    EXPECT_EQ(all_entries(dir.path()), before) << "the kept files were not kept";
    EXPECT_EQ(before.size(), 3u);
}

}  // namespace
