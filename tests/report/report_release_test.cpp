// SPDX-License-Identifier: MIT
// The report on every glibc release: what the loader's diagnostics show for a
// libssl opened by name, for a library opened from inside an isolated one,
// and for a child process.

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "launched.hpp"
#include "support/placements.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

const placement::host isolation{configured::isolation_host, configured::isolation_host_linked};

// A regular expression matching PATH literally.
std::string literal(const std::string& path) { return std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST(Report, LibsslOpenedByNameIsIsolatedWithItsLibcrypto) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::baselines()) {
        const std::string ssl = c.pair.runs_under.libssl;
        const auto r = launched::host_with_report(isolation, c, {"openssl", ssl});
        ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
        EXPECT_THAT(r.report, HasSubstr("\n  interposer: active\n")) << c.what() << "\n" << r.report;
        EXPECT_THAT(r.report, ContainsRegex("openssl: \\S*/" + literal(ssl) + " isolated; opened by \\S*isolation_host as \"" +
                                            literal(ssl) + "\""))
            << c.what() << "\n" << r.report;
        const std::string crypto = std::regex_replace(ssl, std::regex("libssl"), "libcrypto");
        EXPECT_THAT(r.report, ContainsRegex("openssl: \\S*/" + literal(crypto) + " isolated; needed by \\S*/" + literal(ssl)))
            << c.what() << "\n" << r.report;
        EXPECT_THAT(r.report, Not(HasSubstr(" global;"))) << c.what() << "\n" << r.report;
    }
}

// The provider and engine case: what an isolated OpenSSL opens itself goes
// straight to the C library, keeps RTLD_GLOBAL, and is reported as opened from
// inside it.
TEST(Report, OpenedFromInsideAnIsolatedLibraryIsSaidSo) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::baselines()) {
        const auto r = launched::host_with_report(isolation, c, {"inner-open", configured::inner_loader, configured::clash_openssl});
        ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
        EXPECT_THAT(r.report, ContainsRegex("openssl: \\S*libcrypto\\.so\\.inner-fixture isolated; opened by "))
            << c.what() << "\n" << r.report;
        EXPECT_THAT(r.report, ContainsRegex("openssl: \\S*libssl\\.so\\.fixture global; opened from inside the isolated "
                                            "\\S*libcrypto\\.so\\.inner-fixture as \"\\S*libssl\\.so\\.fixture\""))
            << c.what() << "\n" << r.report;
    }
}

// A command whose child opens libssl: both processes are reported.
TEST(Report, EveryProcessOfTheRunIsReported) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::baselines()) {
        const auto call = placement::command(isolation, c, {"openssl", c.pair.runs_under.libssl});
        // The shell runs the host as a child and then exits itself.
        std::vector<std::string> shell{"/bin/sh", "-c", "\"$@\"; exit 3", "sh"};
        shell.insert(shell.end(), call.argv.begin(), call.argv.end());
        const auto r = launched::with_report({}, shell, call.env);
        EXPECT_EQ(r.run.exit_code, 3) << r.run.output;
        const std::regex process_line(R"(\nprocess \d+: )");
        const auto processes = std::distance(std::sregex_iterator(r.report.begin(), r.report.end(), process_line),
                                             std::sregex_iterator());
        EXPECT_EQ(processes, 2) << c.what() << "\n" << r.report;
        EXPECT_THAT(r.report, ContainsRegex("process [0-9]+: [^ ]*sh\n  verdict: no openssl\n  interposer: active\nprocess [0-9]+: "))
            << c.what() << "\n" << r.report;
        EXPECT_THAT(r.report, ContainsRegex("libssl\\S* isolated; opened by")) << c.what() << "\n" << r.report;
        EXPECT_THAT(r.report, HasSubstr("\ncommand: exited with status 3\n")) << r.report;
    }
}

}  // namespace
