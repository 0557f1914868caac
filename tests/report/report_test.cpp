// SPDX-License-Identifier: MIT
// The report for each way OpenSSL comes into a process on this machine, the
// ways the interposer can be inactive, and the command's output, status and
// errors passing through as they are.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "json_schema.hpp"
#include "launched.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"

namespace fs = std::filesystem;

namespace {

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::StartsWith;

// A plug-in that needs libssl: libssl comes in under the plug-in's mode, global,
// and the hint says to open libssl by name first.
TEST(Report, NeededByAPluginIsGlobalWithAHint) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto r = launched::with_report({}, {configured::isolation_host, "openssl", configured::needs_ssl_plugin});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_THAT(r.report, HasSubstr("  interposer: active\n")) << r.report;
    EXPECT_THAT(r.report, ContainsRegex("openssl: \\S+/libssl\\.so\\.3 global; needed by \\S+libneeds_ssl_plugin\\.so\n"
                                        "    hint: open libssl\\.so\\.3 by its name before \\S+libneeds_ssl_plugin\\.so, "
                                        "which needs it, is opened\n"))
        << r.report;
}

// Opened under a name that contains neither pattern, it is not rewritten; the
// report still knows it for libssl by its soname.
TEST(Report, OpenedByANonMatchingNameIsGlobalWithAHint) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto r = launched::with_report({}, {configured::isolation_host, "openssl", configured::tls_backend_link});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_THAT(r.report, HasSubstr("openssl: " + configured::tls_backend_link + " global; opened by ")) << r.report;
    EXPECT_THAT(r.report, HasSubstr("\"" + configured::tls_backend_link +
                                    "\"\n    hint: open it by a name that contains libssl.so or libcrypto.so\n"))
        << r.report;
}

// Linked after libc, the interposer is mapped but libc's dlopen comes first
// (in the builds whose sanitizer runtime defines dlopen, that runtime's does).
TEST(Report, InterposerAfterLibcIsInactive) {
    const auto r = launched::with_report({"--no-preload"}, {configured::libc_first_host, "openssl", "libssl.so.3"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
    // A sanitizer runtime that intercepts dlopen comes first and hands on to libc's.
    const std::string through = sanitizer::intercepts_dlopen
                                    ? "; \\S+/lib[at]san\\.so\\.[0-9]+ defines it first and hands calls on to that one"
                                    : "";
    EXPECT_THAT(r.report, ContainsRegex("  interposer: inactive \\(mapped after \\S+/libc\\.so\\.6, which defines "
                                        "dlopen earlier in the main scope" + through + "\\)\n"))
        << r.report;
    EXPECT_THAT(r.report, ContainsRegex("libssl\\.so\\.3 global; opened by \\S+ as \"libssl\\.so\\.3\"\n"
                                        "    hint: place the interposer before libc"))
        << r.report;
}

// A library linked at start-up is global whatever the interposer's place:
// no hint to move the interposer, which would change nothing for it.
TEST(Report, LinkedAtStartUpGetsNoHintToPlaceTheInterposer) {
    if (configured::openssl.empty()) GTEST_SKIP() << "openssl is not installed here";
    const auto r = launched::with_report({"--no-preload"}, {configured::openssl, "version"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_THAT(r.report, HasSubstr("  interposer: inactive (not mapped)\n")) << r.report;
    EXPECT_THAT(r.report, ContainsRegex("libssl\\.so\\.3 global; needed by \\S+ at start-up\n")) << r.report;
    EXPECT_THAT(r.report, testing::Not(HasSubstr("hint:"))) << r.report;
}

TEST(Report, NotPlacedAtAllIsInactive) {
    const auto r = launched::with_report({"--no-preload"}, {configured::isolation_host, "openssl", "libssl.so.3"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_THAT(r.report, HasSubstr("  interposer: inactive (not mapped)\n")) << r.report;
}

TEST(Report, StaticProgramHasNoDiagnostics) {
    const auto r = launched::with_report({}, {configured::static_program});
    EXPECT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_EQ(r.run.output, "static=ran\n");
    // Not seen whole, so not vouched for.
    EXPECT_THAT(r.report, StartsWith("loadinterposer report: unknown\n")) << r.report;
    EXPECT_THAT(r.report, ContainsRegex("\nnot seen whole: process [0-9]+: it wrote no loader diagnostics \\(a static or "
                                        "set-user-ID program"))
        << r.report;
}

// The command's output and status are its own, whether the report goes to a
// file or to standard error after the command's output.
TEST(Report, CommandOutputAndStatusPassThrough) {
    const std::vector<std::string> command{"/bin/sh", "-c", "echo out; echo err >&2; exit 7"};
    const auto plain = process::run(command);
    const auto to_file = launched::with_report({}, command);
    EXPECT_EQ(to_file.run.exit_code, 7);
    EXPECT_EQ(to_file.run.output, plain.output);
    EXPECT_THAT(to_file.report, StartsWith("loadinterposer report: no openssl\ncommand: exited with status 7\n"));

    std::vector<std::string> argv{launched::launcher, "--report"};
    argv.insert(argv.end(), command.begin(), command.end());
    const auto to_stderr = process::run(argv);
    EXPECT_EQ(to_stderr.exit_code, 7);
    EXPECT_THAT(to_stderr.output, StartsWith(plain.output + "loadinterposer report: "));
}

TEST(Report, KilledBySignalIsSaidAndTheLauncherEndsTheSameWay) {
    const auto r = launched::with_report({}, {"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.run.signal, 15) << r.run.output;
    // No exit status for a signalled command, in the JSON either.
    const auto j = launched::with_report({"--report-format=json"}, {"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_THAT(j.report, HasSubstr("\"exit_status\":null,\"signal\":15")) << j.report;
    EXPECT_THAT(r.report, HasSubstr("\ncommand: killed by signal 15 (SIGTERM); this is what was loaded up to then\n"));
}

TEST(Report, CommandThatCannotRunExits127AndSaysWhy) {
    const auto r = launched::with_report({}, {"/nonexistent/command"});
    EXPECT_EQ(r.run.exit_code, 127);
    EXPECT_THAT(r.run.output, HasSubstr("cannot run '/nonexistent/command': No such file or directory"));
    EXPECT_THAT(r.report, HasSubstr("\ncommand: could not be run\n"));
    EXPECT_THAT(r.report, testing::Not(HasSubstr("\nprocess "))) << r.report;
}

// A report that cannot be written is refused before the command runs.
TEST(Report, UnwritableReportFileIsAnErrorAndNothingRuns) {
    const files::temporary_directory dir("unwritable");
    const fs::path marker = dir.path() / "ran";
    const auto r = process::run({launched::launcher, "--report=/nonexistent/dir/report.txt", "/bin/sh", "-c",
                                 "touch \"$0\"", marker.string()});
    EXPECT_EQ(r.exit_code, 125);
    EXPECT_THAT(r.output, HasSubstr("cannot write the report to '/nonexistent/dir/report.txt'"));
    EXPECT_FALSE(fs::exists(marker)) << "the command ran";
}

// The launcher waits with the real wait status: an exit status above 128 is
// not a signal, and a signal is not an exit status.
TEST(Report, ExitStatusesAndSignalsAreTheCommandsOwn) {
    struct row {
        const char* script;
        int exit_code, signal;
        const char* said;
    };
    for (const row& c : {row{"exit 137", 137, 0, "\ncommand: exited with status 137\n"},
                         row{"exit 159", 159, 0, "\ncommand: exited with status 159\n"},
                         row{"kill -KILL $$", -1, 9, "\ncommand: killed by signal 9 (SIGKILL)"}}) {
        const auto r = launched::with_report({}, {"/bin/sh", "-c", c.script});
        EXPECT_EQ(r.run.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r.run.signal, c.signal) << c.script;
        EXPECT_THAT(r.report, HasSubstr(c.said)) << c.script;
    }
}

// Started in the background: the launcher's process id, to signal it.
pid_t start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// What a process ended with, or -1 if it still runs after `seconds`.
int wait_status(pid_t pid, int seconds) {
    for (int tenths = 0; tenths < seconds * 10; ++tenths) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A signal sent to the launcher goes to the command; the launcher ends as
// the command ends, after the report. USR1, USR2 and ALRM as well: they
// would otherwise end the report program and leave the command running.
TEST(Report, SignalsToTheLauncherReachTheCommand) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
        const files::temporary_directory dir("signal");
        const std::string file = (dir.path() / "report.txt").string();
        const fs::path running = dir.path() / "running";
        const pid_t launcher = start({launched::launcher, "--report=" + file, "/bin/sh", "-c",
                                      "touch \"$0\" && exec /bin/sleep 30", running.string()});
        // Signalled once the command runs, so the launcher is past its set-up.
        for (int tenths = 0; tenths < 600 && !fs::exists(running); ++tenths) usleep(100000);
        ASSERT_TRUE(fs::exists(running)) << "the command did not start";
        kill(launcher, sig);
        const int status = wait_status(launcher, 20);
        ASSERT_NE(status, -1) << "the launcher swallowed signal " << sig;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status << " for " << sig;
        EXPECT_THAT(files::bytes(file), HasSubstr("\ncommand: killed by signal " + std::to_string(sig)));
    }
}

// Nothing the command reads is truncated before it runs, and a FIFO is only
// opened for the report once the command has ended.
TEST(Report, ReportFileIsOpenedOnlyAfterTheCommand) {
    const files::temporary_directory dir("input");
    const fs::path in = dir.path() / "in.txt";
    std::ofstream(in) << "precious\n";
    const auto r = process::run({launched::launcher, "--report=" + in.string(), "/bin/cat", in.string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "precious\n");
    EXPECT_THAT(files::bytes(in), StartsWith("loadinterposer report: "));

    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t launcher = start({launched::launcher, "--report=" + fifo.string(), "/bin/sh", "-c", "echo ran"});
    // The command runs although no one reads yet; then the report waits for a reader.
    usleep(500000);
    const auto reader = process::run({"/bin/cat", fifo.string()});
    EXPECT_THAT(reader.output, StartsWith("loadinterposer report: no openssl\ncommand: exited with status 0\n"));
    const int status = wait_status(launcher, 10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A report that cannot be made or written is said every time; the command
// ran and its status stays its own.
TEST(Report, FailuresToReportAreSaid) {
    const auto full = process::run({launched::launcher, "--report=/dev/full", "/bin/sh", "-c", "exit 3"});
    EXPECT_EQ(full.exit_code, 3);
    EXPECT_THAT(full.output, HasSubstr("cannot write the report to '/dev/full': No space left on device"));
    // A reader that went away before the report came (`| head -1` that has
    // had its line): the report is lost, not the command's status.
    const auto closed = process::run(
        {"/bin/bash", "-c", "\"$0\" --report /bin/sh -c 'sleep 0.3; exit 3' 2>&1 >/dev/null | true; echo ${PIPESTATUS[0]}",
         launched::launcher});
    EXPECT_EQ(closed.output, "3\n");
}

// A closed standard output or error would become the loader's file in the
// command, taking the command's writes that fail plainly (`/bin/echo hi >&-`
// is status 1): refused, nothing run.
TEST(Report, AClosedStandardOutputOrErrorIsRefused) {
    const files::temporary_directory dir("closed");
    const fs::path marker = dir.path() / "ran";
    for (const char* closing : {">&-", "2>&-"}) {
        SCOPED_TRACE(closing);
        const auto r = process::run({"/bin/sh", "-c",
                                     std::string("\"$0\" --report=\"$1/report\" /bin/sh -c 'touch \"$0\"' \"$1/ran\" ") +
                                         closing + "; echo \"status $?\"",
                                     launched::launcher, dir.path().string()},
                                    {});
        EXPECT_THAT(r.output, HasSubstr("status 125")) << r.output;
        EXPECT_FALSE(fs::exists(marker)) << "the command ran";
    }
}

// No TMPDIR, or one so deep that the loader could not open its files there
// and would write its lines into the command's output instead.
TEST(Report, NoPrivateDirectoryIsSaidAndNothingRuns) {
    if (!configured::emulator.empty()) GTEST_SKIP() << "valgrind itself cannot start without its TMPDIR";
    const files::temporary_directory dir("tmpdir");
    const fs::path marker = dir.path() / "ran";
    fs::path deep = dir.path();
    while (deep.string().size() < 4050) deep /= std::string(200, 'd');
    deep = deep.parent_path() / std::string(4049 - deep.parent_path().string().size(), 'e');
    fs::create_directories(deep);
    struct row {
        std::string tmpdir;
        const char* said;
    };
    for (const row& c : {row{"/nonexistent", "cannot make a private directory for the loader's diagnostics"},
                         row{deep.string(), "the loader cannot open its diagnostics' files (TMPDIR)"}}) {
        SCOPED_TRACE(c.tmpdir.size());
        const auto r = process::run({launched::launcher, "--report", "/bin/sh", "-c", "touch \"$0\"", marker},
                                    {{"TMPDIR", c.tmpdir}});
        EXPECT_EQ(r.exit_code, 125) << r.output;
        EXPECT_THAT(r.output, HasSubstr(c.said));
        EXPECT_FALSE(fs::exists(marker));
    }
    EXPECT_TRUE(fs::is_empty(deep)) << "the private directory was left";
}

// The gates for continuous integration, and the JSON a deployment check
// reads: each run's verdict, and what each gate makes of it.
TEST(Report, GatesFailOnlyASucceedingRunWhoseVerdictTheyRefuse) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    struct row {
        const char* what;
        std::vector<std::string> command;
        const char* verdict;
        int isolated, no_clash;  // the exit status under each gate
    };
    const std::string tls = configured::tls_backend_link;
    for (const row& c : {row{"isolated", {configured::isolation_host, "openssl", "libssl.so.3"}, "isolated", 0, 0},
                         row{"opened by a name the interposer does not rewrite",
                             {configured::isolation_host, "openssl", tls}, "not isolated", 124, 0},
                         row{"the command's own failure", {"/bin/sh", "-c", "exit 3"}, "no openssl", 3, 3},
                         // A failing command keeps its status whatever the verdict.
                         row{"a failing command that was not isolated",
                             {"/bin/sh", "-c", "\"$0\" openssl \"$1\"; exit 3", configured::isolation_host, tls},
                             "not isolated", 3, 3}}) {
        for (const bool isolated_gate : {true, false}) {
            const auto r = launched::with_report(
                {isolated_gate ? "--require-isolated" : "--require-no-clash", "--report-format=json"}, c.command);
            EXPECT_EQ(r.run.exit_code, isolated_gate ? c.isolated : c.no_clash) << c.what << "\n" << r.run.output;
            EXPECT_THAT(r.report, StartsWith(std::string("{\"verdict\":\"") + c.verdict + "\"")) << c.what << "\n" << r.report;
            EXPECT_EQ(json_schema::problems(r.report), "") << c.what;
        }
    }
}

// A directory with a space in its name: the paths in the scope lists are
// told apart by the names the loader gave them, and an isolated libssl there
// is reported isolated.
TEST(Report, PathsWithSpacesAreReadWhole) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const files::temporary_directory dir("spaces");
    const fs::path spaced = dir.path() / "with space";
    fs::create_directory(spaced);
    fs::copy_file(configured::isolation_host, spaced / "host");
    fs::permissions(spaced / "host", fs::perms::owner_all);
    const std::string system_ssl = fs::canonical(configured::tls_backend_link);
    fs::copy_file(system_ssl, spaced / "libssl.so.3");
    const auto r = launched::with_report({}, {(spaced / "host").string(), "openssl", (spaced / "libssl.so.3").string()});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_THAT(r.report, HasSubstr("openssl: " + (spaced / "libssl.so.3").string() + " isolated; opened by " +
                                    (spaced / "host").string()))
        << r.report;
}

// An earlier definition of dlopen that hands calls on, as a sanitizer
// runtime's does: the interposer is reached through it, and the report says so.
TEST(Report, InterposerReachedThroughAnEarlierDlopenIsActive) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    SKIP_IF_RUNTIME_WRAPS_DLOPEN();
    const auto r = launched::with_report({"--no-preload"}, {configured::isolation_host, "openssl", "libssl.so.3"},
                                         {{"LD_PRELOAD", configured::wrapping_dlopen + ":" + configured::interposer}});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_THAT(r.report, HasSubstr("  interposer: active (through " + configured::wrapping_dlopen)) << r.report;
    EXPECT_THAT(r.report, ContainsRegex("libssl\\.so\\.3 isolated; opened by ")) << r.report;
}

// Processes the loader writes nothing for are named as unseen, not implied seen.
TEST(Report, SaysWhichProcessesItCannotSee) {
    const auto r = launched::with_report({}, {"/bin/sh", "-c", "/usr/bin/env -i /bin/true"});
    EXPECT_EQ(r.run.exit_code, 0);
    EXPECT_THAT(r.report, HasSubstr("\nnot seen: processes started with a cleared environment (env -i)"));
}

// A forked child holds what it loaded itself, by its own route: Python's
// parent imports ssl after the fork, its child opens libssl with ctypes.
TEST(Report, ForkedChildHoldsOnlyWhatItLoaded) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    if (configured::python.empty()) GTEST_SKIP() << "python3 is not installed";
    // Both children are forked before the parent imports ssl, and load only
    // after it has, one after the other, so that their lines follow the
    // parent's in its file and no two processes write into it at once.
    const char* script =
        "import os\n"
        "def child(work):\n"
        "    r, w = os.pipe()\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        os.close(w)\n"
        "        os.read(r, 1)\n"
        "        work()\n"
        "        os._exit(0)\n"
        "    os.close(r)\n"
        "    return pid, w\n"
        "a = child(lambda: __import__('_decimal'))\n"
        "b = child(lambda: __import__('ctypes').CDLL('libssl.so.3'))\n"
        "import ssl\n"
        "for pid, w in (a, b):\n"
        "    os.write(w, b'x')\n"
        "    os.waitpid(pid, 0)\n";
    const auto r = launched::with_report({}, {configured::python, "-c", script});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
    // The first child: _decimal only, no OpenSSL.
    // Its parent is named where the run saw it while the child lived, and
    // otherwise said to be unknown: never the wrong one.
    EXPECT_THAT(r.report, ContainsRegex("process [0-9]+ \\(forked[^)]*\\): \\S+\n  verdict: no openssl\n  interposer: active\n([^ ]|$)"))
        << r.report;
    // The second: libssl, opened by _ctypes, isolated; not _ssl's.
    EXPECT_THAT(r.report, ContainsRegex("\\(forked[^)]*\\): \\S+\n  verdict: isolated\n  interposer: active\n  openssl: \\S+libssl"
                                        "\\.so\\.3 isolated; opened by \\S+_ctypes\\S+ as \"libssl\\.so\\.3\"\n"))
        << r.report;
    // The parent: libssl needed by _ssl, which Python opens local.
    EXPECT_THAT(r.report, ContainsRegex("openssl: \\S+libssl\\.so\\.3 not deep-bound; needed by \\S+_ssl"))
        << r.report;
}

// Diagnostics that cannot be read make their process unknown, and the report
// says why rather than vouching for it.
TEST(Report, UnreadableDiagnosticsMakeTheirProcessUnknown) {
    const files::temporary_directory dir("diagnostics");
    fs::create_directory(dir.path() / "trace.4242");
    const fs::path reporter = fs::path(configured::install_prefix) / "libexec/loadinterposer/loadinterposer-report";
    const auto r = process::run_apart({reporter, "--require-isolated", "--pid", "4242", "--status", "0", dir.path()});
    EXPECT_EQ(r.exit_code, 124);
    EXPECT_THAT(r.err, StartsWith("loadinterposer report: unknown\n")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("not seen whole: process 4242: its diagnostics could not be read: ")) << r.err;
}

}  // namespace
