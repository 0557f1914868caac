// The report for each way OpenSSL comes into a process on this machine, the
// ways the interposer can be inactive, and the command's output, status and
// errors passing through as they are.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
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
    const std::string first = sanitizer::intercepts_dlopen ? "lib[at]san\\.so\\.[0-9]+" : "libc\\.so\\.6";
    EXPECT_THAT(r.report, ContainsRegex("  interposer: inactive \\(mapped after \\S+/" + first +
                                        ", which defines dlopen earlier in the main scope\\)\n"))
        << r.report;
    EXPECT_THAT(r.report, ContainsRegex("libssl\\.so\\.3 global; opened by \\S+ as \"libssl\\.so\\.3\"\n"
                                        "    hint: place the interposer before libc"))
        << r.report;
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
    EXPECT_THAT(r.report, HasSubstr("  interposer: inactive (no loader diagnostics: a static or set-user-ID program"))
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
    EXPECT_THAT(to_file.report, StartsWith("loadinterposer report: the command exited with status 7\n"));

    std::vector<std::string> argv{launched::launcher, "--report"};
    argv.insert(argv.end(), command.begin(), command.end());
    const auto to_stderr = process::run(argv);
    EXPECT_EQ(to_stderr.exit_code, 7);
    EXPECT_THAT(to_stderr.output, StartsWith(plain.output + "loadinterposer report: "));
}

TEST(Report, KilledBySignalIsSaidAndTheLauncherEndsTheSameWay) {
    const auto r = launched::with_report({}, {"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.run.signal, 15) << r.run.output;
    EXPECT_THAT(r.report, StartsWith("loadinterposer report: the command was killed by signal 15 (SIGTERM); this is "
                                     "what was loaded up to then\n"));
}

TEST(Report, CommandThatCannotRunExits127WithThePlatformsMessage) {
    const auto r = launched::with_report({}, {"/nonexistent/command"});
    EXPECT_EQ(r.run.exit_code, 127);
    EXPECT_THAT(r.run.output, HasSubstr("/nonexistent/command: not found"));
    EXPECT_THAT(r.report, HasSubstr("the command exited with status 127"));
}

// A report that cannot be written is refused before the command runs.
TEST(Report, UnwritableReportFileIsAnErrorAndNothingRuns) {
    const files::temporary_directory dir("unwritable");
    const fs::path marker = dir.path() / "ran";
    const auto r = process::run({launched::launcher, "--report=/nonexistent/dir/report.txt", "/bin/sh", "-c",
                                 "touch \"$0\"", marker.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.output, HasSubstr("cannot write the report to '/nonexistent/dir/report.txt'"));
    EXPECT_FALSE(fs::exists(marker)) << "the command ran";
}

// Diagnostics that cannot be read make an error, not a report.
TEST(Report, UnreadableDiagnosticsAreAnError) {
    const files::temporary_directory dir("diagnostics");
    fs::create_directory(dir.path() / "trace.4242");
    const fs::path reporter = fs::path(configured::install_prefix) / "libexec/loadinterposer/loadinterposer-report";
    const auto r = process::run({reporter, "--pid", "4242", "--status", "0", dir.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.output, HasSubstr("cannot read the loader's diagnostics"));
    EXPECT_THAT(r.output, testing::Not(HasSubstr("loadinterposer report:")));
}

}  // namespace
