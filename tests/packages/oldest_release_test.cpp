// SPDX-License-Identifier: MIT
// The relocatable archive on the oldest release the library is tested on: a
// copy of Debian 11's own files (glibc 2.31, its shell, coreutils, C++
// runtime and libssl 1.1) becomes the root of a chroot, the archive is
// unpacked in it, and its launcher and report program run there, started by
// that root's glibc 2.31 loader, on a host built against glibc 2.31.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/keyvalue.hpp"
#include "support/process.hpp"
#include "support/releases.hpp"

namespace fs = std::filesystem;

namespace {

using testing::HasSubstr;

class OldestRelease : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a chroot needs root";
        // Without the registry both setups say why they made nothing (with
        // LOADINTERPOSER_COMPAT_REQUIRED set, they fail instead).
        if (!fs::exists(fs::path(configured::compat_dir) / "bullseye" / "complete"))
            GTEST_SKIP() << "glibc 2.31 was not fetched (Compat.Fetch.glibc-2.31 says why)";
        const fs::path skipped = fs::path(configured::packages_dir) / "archive-skipped";
        if (fs::exists(skipped)) GTEST_SKIP() << "no archive was made: " << files::bytes(skipped);
        const fs::path fetched = fs::path(configured::compat_dir) / "bullseye" / "root";
        ASSERT_TRUE(fs::exists(fetched / "bin/sh")) << "glibc 2.31's root was not fetched with its shell";
        const fs::path archive = fs::path(configured::packages_dir) / "archive" / top;
        ASSERT_TRUE(fs::is_directory(archive)) << "the archive was not made and unpacked";
        const release::build built{"built against glibc 2.31", configured::compat_glibc_2_31_build};
        const std::string host = built.path(configured::isolation_host);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(!dir_.path().empty());
        const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
        fs::copy(fetched, dir_.path(), options);
        fs::create_directories(dir_.path() / "opt" / top);
        fs::create_directories(dir_.path() / "tmp");
        fs::copy(archive, dir_.path() / "opt" / top, options);
        fs::copy(host, dir_.path() / "opt/host");
    }

    // ARGS run in the root with a clean environment, as the root's own
    // programs see it.
    process::outcome in_root(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {configured::chroot, dir_.path(), "/usr/bin/env", "-i",
                                         "PATH=/usr/bin:/bin", "TMPDIR=/tmp"};
        argv.insert(argv.end(), args.begin(), args.end());
        return process::run(argv);
    }

    const std::string top = "loadinterposer-" + configured::version + "-Linux";
    const std::string launcher = "/opt/" + top + "/bin/loadinterposer-run";
    files::temporary_directory dir_{"oldest-release"};
};

// The host opens the root's libssl 1.1 with RTLD_NOW | RTLD_GLOBAL; through
// the launcher it stays out of the global scope, and the report program, run
// by the root's loader, reads that from glibc 2.31's own diagnostics.
TEST_F(OldestRelease, ArchiveIsolatesAndReportsOnGlibc231) {
    // Only the root's files are in the chroot: its loader and libc are 2.31.
    const auto libc = in_root({"/lib/x86_64-linux-gnu/libc.so.6"});
    ASSERT_THAT(libc.output, HasSubstr("release version 2.31.")) << libc.output;
    const auto r = in_root({launcher, "--require-isolated", "--report=/tmp/report", "/opt/host", "openssl",
                            "libssl.so.1.1"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(keyvalue::value(r.output, "ssl_global"), "no") << r.output;
    EXPECT_EQ(keyvalue::value(r.output, "tls_context"), "created") << r.output;
    const auto report = files::bytes(dir_.path() / "tmp/report");
    EXPECT_THAT(report, HasSubstr("1 with OpenSSL, 1 of them isolated")) << report;
    EXPECT_THAT(report, HasSubstr("interposer: active")) << report;
    EXPECT_THAT(report, HasSubstr("/usr/lib/x86_64-linux-gnu/libssl.so.1.1 isolated")) << report;
    EXPECT_THAT(report, HasSubstr("/usr/lib/x86_64-linux-gnu/libcrypto.so.1.1 isolated")) << report;
}

}  // namespace
