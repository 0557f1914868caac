// SPDX-License-Identifier: MIT
// The launcher as users meet it, installed and in the build tree: usage
// errors, commands it cannot run, a tree without the library, the report's
// options reaching the report program. Standard output and standard error are
// read apart, and each case checks whether the command ran.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"

namespace fs = std::filesystem;

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const fs::path installed = fs::path(configured::install_prefix) / configured::install_bindir / "loadinterposer-run";
const fs::path build_tree = configured::build_tree_launcher;

struct launcher {
    const char* what;
    fs::path path;
};
const launcher launchers[] = {{"installed", installed}, {"build tree", build_tree}};

// Stands for the command in a table's argument list: a shell that leaves a
// mark when it runs.
constexpr const char* command = "COMMAND";

// A case's arguments with the marking command in place of `command`.
std::vector<std::string> arguments(const fs::path& launcher, const std::vector<std::string>& args,
                                   const fs::path& mark, const std::string& then = "") {
    std::vector<std::string> argv{launcher.string()};
    for (const std::string& a : args) {
        if (a == command) {
            argv.insert(argv.end(), {"/bin/sh", "-c", "touch \"$0\"" + then, mark.string()});
        } else {
            argv.push_back(a);
        }
    }
    return argv;
}

void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// One line, ended by a newline, and nothing else.
bool one_line(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

// Refused as env and timeout refuse: status 125, one line naming what is
// wrong, nothing on standard output, and nothing run.
TEST(Launcher, UsageErrorsAreOneLineAndStatus125) {
    if (!configured::emulator.empty())
        GTEST_SKIP() << "only the shell runs here, before anything of this project's: valgrind would check the shell";
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    const row rows[] = {
        {"nothing at all", {}, "no command given"},
        {"only the end of options", {"--"}, "no command given"},
        {"only options", {"--report", "--no-preload"}, "no command given"},
        {"an unknown option", {"--bogus", command}, "unknown option '--bogus'"},
        {"an unknown short option", {"-x", command}, "unknown option '-x'"},
        {"a report file with no name", {"--report=", command}, "--report= needs a file name"},
        {"two report files", {"--report=REPORT", "--report=REPORT2", command}, "--report=FILE given twice"},
        {"standard error, then a file", {"--report", "--report=REPORT", command},
         "--report and --report=FILE both name where the report goes"},
        {"a file, then standard error", {"--report=REPORT", "--report", command},
         "--report and --report=FILE both name where the report goes"},
        {"a format that is neither", {"--report", "--report-format=xml", command},
         "unknown report format 'xml': use --report-format=text|json or --report-format text|json"},
        {"a format that is neither, as the next word", {"--report", "--report-format", "xml", command},
         "unknown report format 'xml': use --report-format=text|json or --report-format text|json"},
        {"the command taken for the format", {"--report", "--report-format", command},
         "unknown report format '/bin/sh'"},
        {"a format with nothing after it", {"--report", "--report-format"}, "--report-format needs text or json"},
        {"a format without a report", {"--report-format=json", command},
         "--report-format and --report-bindings go with --report"},
        {"a format as the next word without a report", {"--report-format", "json", command},
         "--report-format and --report-bindings go with --report"},
        {"bindings without a report", {"--report-bindings", command},
         "--report-format and --report-bindings go with --report"},
        {"both gates", {"--require-isolated", "--require-no-clash", command},
         "--require-isolated and --require-no-clash exclude each other"},
    };
    for (const launcher& l : launchers) {
        for (const row& r : rows) {
            const files::temporary_directory dir("usage");
            const fs::path mark = dir.path() / "ran";
            std::vector<std::string> argv = arguments(l.path, r.args, mark);
            for (std::string& a : argv) {
                if (a == "--report=REPORT") a = "--report=" + (dir.path() / "report").string();
                if (a == "--report=REPORT2") a = "--report=" + (dir.path() / "report2").string();
            }
            const auto out = process::run_apart(argv);
            const std::string where = std::string(l.what) + ": " + r.what;
            EXPECT_EQ(out.exit_code, 125) << where << "\n" << out.err;
            EXPECT_EQ(out.out, "") << where;
            EXPECT_TRUE(one_line(out.err)) << where << "\n" << out.err;
            EXPECT_THAT(out.err, StartsWith(std::string("loadinterposer-run: ") + r.says)) << where;
            EXPECT_FALSE(fs::exists(mark)) << where << ": the command ran";
            EXPECT_FALSE(fs::exists(dir.path() / "report")) << where << ": a report was written";
        }
    }
}

// The forms the usage errors above point to, and repeats that say the same
// twice, are taken: the command runs and the report is where it was asked for.
TEST(Launcher, ReportOptionsInEitherFormReachTheReport) {
    struct row {
        const char* what;
        std::vector<std::string> args;
        bool json;
    };
    const row rows[] = {
        {"--report-format=json", {"--report-format=json", "--report=REPORT", command}, true},
        {"--report-format json", {"--report-format", "json", "--report=REPORT", command}, true},
        {"--report-format text", {"--report=REPORT", "--report-format", "text", command}, false},
        {"the format given twice, the last one taken", {"--report-format=text", "--report-format", "json",
                                                        "--report=REPORT", command}, true},
        {"one gate given twice", {"--require-isolated", "--require-isolated", "--report=REPORT", command}, false},
        {"the other gate given twice", {"--require-no-clash", "--require-no-clash", "--report=REPORT", command},
         false},
    };
    for (const launcher& l : launchers) {
        for (const row& r : rows) {
            const files::temporary_directory dir("forms");
            const fs::path mark = dir.path() / "ran";
            const fs::path report = dir.path() / "report";
            std::vector<std::string> argv = arguments(l.path, r.args, mark);
            for (std::string& a : argv)
                if (a == "--report=REPORT") a = "--report=" + report.string();
            const auto out = process::run_apart(argv);
            const std::string where = std::string(l.what) + ": " + r.what;
            // A sanitizer runtime, preloaded with the instrumented library into
            // the uninstrumented shell, can make the run unknown (seen once
            // under ThreadSanitizer on a loaded machine): there the gates'
            // statuses are the plain builds' to check.
            const bool gated = std::any_of(r.args.begin(), r.args.end(),
                                           [](const std::string& a) { return a.rfind("--require-", 0) == 0; });
            if (gated && sanitizer::active) {
                EXPECT_TRUE(fs::exists(mark)) << where << ": the command did not run";
                EXPECT_FALSE(files::bytes(report).empty()) << where << "\n" << out.err;
                continue;
            }
            EXPECT_EQ(out.exit_code, 0) << where << "\n" << out.err << files::bytes(report);
            EXPECT_EQ(out.out, "") << where;
            EXPECT_EQ(out.err, "") << where;
            EXPECT_TRUE(fs::exists(mark)) << where << ": the command did not run";
            const std::string text = files::bytes(report);
            ASSERT_FALSE(text.empty()) << where;
            EXPECT_EQ(text.front() == '{', r.json) << where << "\n" << text;
        }
    }
}

// The report alone goes to standard error, after whatever the command wrote,
// and a gate implies it.
TEST(Launcher, ReportWithoutAFileGoesToStandardError) {
    for (const launcher& l : launchers) {
        for (const char* option : {"--report", "--require-isolated", "--require-no-clash"}) {
            const files::temporary_directory dir("stderr");
            const fs::path mark = dir.path() / "ran";
            const auto out = process::run_apart(arguments(l.path, {option, command}, mark, "; echo out; echo err >&2"));
            const std::string where = std::string(l.what) + ": " + option;
            EXPECT_EQ(out.exit_code, 0) << where << "\n" << out.err;
            EXPECT_EQ(out.out, "out\n") << where;
            EXPECT_THAT(out.err, StartsWith("err\nloadinterposer report")) << where << "\n" << out.err;
            EXPECT_TRUE(fs::exists(mark)) << where;
        }
    }
}

// Each gate reaches the report program as itself: in a Python that imports
// ssl, libssl comes in as a needed library of the _ssl module, not isolated,
// yet with no other copy to clash with. A failing command keeps its own
// status under either gate.
TEST(Launcher, EachGateIsTheOneAskedFor) {
    if (configured::python.empty()) GTEST_SKIP() << "python3 is not installed";
    struct row {
        const char* gate;
        const char* script;
        int exit_code;
    };
    const row rows[] = {
        {"--require-isolated", "import ssl", 124},
        {"--require-no-clash", "import ssl", 0},
        {"--require-isolated", "import ssl; raise SystemExit(3)", 3},
        {"--require-no-clash", "import ssl; raise SystemExit(3)", 3},
    };
    for (const launcher& l : launchers) {
        for (const row& r : rows) {
            const files::temporary_directory dir("gate");
            const std::string report = (dir.path() / "report").string();
            // Without the interposer, so that nothing but the gate differs.
            const auto out = process::run_apart(
                {l.path.string(), "--no-preload", r.gate, "--report=" + report, configured::python, "-c", r.script});
            const std::string text = files::bytes(report);
            EXPECT_EQ(out.exit_code, r.exit_code)
                << l.what << ": " << r.gate << " " << r.script << "\n" << out.err << text;
            EXPECT_EQ(out.out, "") << l.what;
            EXPECT_THAT(text, StartsWith("loadinterposer report: not isolated\n")) << l.what << "\n" << text;
        }
    }
}

// A command that cannot be run is said in the launcher's own words, with the
// status a shell gives: 127 not found, 126 found but not executable. So it is
// with the report too, where the report program tries to run it.
TEST(Launcher, CommandThatCannotRunIsSaidInOneLine) {
    const files::temporary_directory dir("cannot-run");
    const fs::path not_executable = dir.path() / "not-executable";
    write(not_executable, "#!/bin/sh\necho ran\n");
    fs::permissions(not_executable, fs::perms(0644));
    // A file of the name early in PATH that cannot be executed hides nothing.
    const fs::path shadow = dir.path() / "shadow";
    fs::create_directory(shadow);
    write(shadow / "printf", "#!/bin/sh\necho shadowed\n");
    fs::permissions(shadow / "printf", fs::perms(0644));
    write(shadow / "only-here", "#!/bin/sh\necho ran\n");
    fs::permissions(shadow / "only-here", fs::perms(0644));
    const std::string path = shadow.string() + ":/usr/bin:/bin";
    // Scripts, with an interpreter that is missing and with one that is there
    // after blanks, followed by an argument.
    const fs::path no_interpreter = dir.path() / "no-interpreter";
    write(no_interpreter, "#!/nonexistent/interpreter\necho ran\n");
    fs::permissions(no_interpreter, fs::perms(0755));
    const fs::path script = dir.path() / "script";
    write(script, "#! \t/bin/sh -e\nprintf %s \"$1\"\n");
    fs::permissions(script, fs::perms(0755));

    struct row {
        const char* what;
        std::string command;
        int exit_code;
        std::string err;          // empty: it ran
        bool same_under_valgrind = true;  // the report program's exec of it fails as without valgrind
    };
    const std::string enoent = "': No such file or directory\n";
    const std::string eacces = "': Permission denied\n";
    const row rows[] = {
        {"a missing path", "/nonexistent/command", 127, "cannot run '/nonexistent/command" + enoent},
        {"a name not in PATH", "loadinterposer-no-such-command", 127,
         "cannot run 'loadinterposer-no-such-command" + enoent},
        {"an empty name", "", 127, "cannot run '" + enoent},
        {"a file without execute permission", not_executable.string(), 126,
         "cannot run '" + not_executable.string() + eacces},
        {"a directory", dir.path().string(), 126, "cannot run '" + dir.path().string() + eacces},
        {"a name in PATH found only without execute permission", "only-here", 126, "cannot run 'only-here" + eacces},
        {"a name whose first file in PATH cannot be executed", "printf", 0, ""},
        {"a script whose interpreter is missing", no_interpreter.string(), 127,
         "cannot run '" + no_interpreter.string() + enoent, false},
        {"a script whose interpreter is there", script.string(), 0, ""},
    };
    for (const launcher& l : launchers) {
        for (const bool report : {false, true}) {
            for (const row& r : rows) {
                if (report && !r.same_under_valgrind && !configured::emulator.empty()) {
                    std::cout << "not checked with a report: " << r.what
                              << ": valgrind, tracing the report program's children, answers that exec itself\n";
                    continue;
                }
                const std::string report_file = (dir.path() / "report").string();
                std::vector<std::string> argv{l.path.string()};
                if (report) argv.push_back("--report=" + report_file);
                argv.insert(argv.end(), {r.command, "ran"});
                const auto out = process::run_apart(argv, {{"PATH", path}});
                const std::string where = std::string(l.what) + (report ? ", with a report: " : ": ") + r.what;
                EXPECT_EQ(out.exit_code, r.exit_code) << where << "\n" << out.err;
                if (r.err.empty()) {
                    EXPECT_EQ(out.out, "ran") << where;
                    EXPECT_EQ(out.err, "") << where;
                } else {
                    EXPECT_EQ(out.out, "") << where;
                    EXPECT_EQ(out.err, "loadinterposer-run: " + r.err) << where;
                }
                fs::remove(report_file);
            }
        }
    }
}

// A copy of the installed tree without its library directory: the launcher
// says so and runs nothing, unless it is not to preload the library at all.
TEST(Launcher, MissingLibraryDirectoryIsSaidUnlessNothingIsPreloaded) {
    const files::temporary_directory dir("no-libdir");
    const fs::path prefix = dir.path() / "prefix";
    fs::copy(configured::install_prefix, prefix, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path libdir = prefix / configured::install_libdir;
    ASSERT_TRUE(fs::exists(libdir / "libloadinterposer.so"));
    fs::remove_all(libdir);
    const fs::path copied = prefix / configured::install_bindir / "loadinterposer-run";
    const fs::path report = dir.path() / "report";

    struct row {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
    };
    const row rows[] = {
        {"preloading", {command}, 127},
        {"preloading, with a report", {"--report=REPORT", command}, 127},
        {"nothing preloaded", {"--no-preload", command}, 0},
        {"nothing preloaded, with a report", {"--no-preload", "--report=REPORT", command}, 0},
    };
    for (const row& r : rows) {
        const fs::path mark = dir.path() / "ran";
        std::vector<std::string> argv = arguments(copied, r.args, mark, "; printf %s \"${LD_PRELOAD-}\"");
        for (std::string& a : argv)
            if (a == "--report=REPORT") a = "--report=" + report.string();
        const auto out = process::run_apart(argv);
        EXPECT_EQ(out.exit_code, r.exit_code) << r.what << "\n" << out.err;
        if (r.exit_code == 0) {
            EXPECT_TRUE(fs::exists(mark)) << r.what;
            // Only the interposer is not to be there: valgrind preloads its own.
            EXPECT_THAT(out.out, Not(HasSubstr("libloadinterposer"))) << r.what;
            EXPECT_EQ(out.err, "") << r.what;
        } else {
            EXPECT_FALSE(fs::exists(mark)) << r.what << ": the command ran";
            EXPECT_EQ(out.out, "") << r.what;
            // The directory as the launcher looks for it, relative to itself.
            const fs::path looked_for = copied.parent_path() / fs::relative(libdir, copied.parent_path());
            EXPECT_EQ(out.err, "loadinterposer-run: the library's directory " + looked_for.string() + " is missing\n")
                << r.what;
        }
        const bool reported = std::find(r.args.begin(), r.args.end(), "--report=REPORT") != r.args.end();
        EXPECT_EQ(fs::exists(report), reported && r.exit_code == 0) << r.what;
        fs::remove(report);
        fs::remove(mark);
    }
}

// The build tree's launcher runs as it is: executable, with the library and
// the report program that this tree built.
TEST(Launcher, BuildTreeCopyRunsWhatTheTreeBuilt) {
    EXPECT_EQ(files::mode_of(build_tree) & 0111, 0111u) << build_tree;
    const std::string lib = fs::canonical(configured::interposer).string();
    const auto plain = process::run_apart({build_tree.string(), "/bin/sh", "-c", "printf %s \"$LD_PRELOAD\""});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out, lib);
    EXPECT_EQ(plain.err, "");

    const auto reported = process::run_apart({build_tree.string(), "--report", "true"});
    EXPECT_EQ(reported.exit_code, 0) << reported.err;
    EXPECT_EQ(reported.out, "");
    EXPECT_THAT(reported.err, StartsWith("loadinterposer report")) << reported.err;
}

}  // namespace
