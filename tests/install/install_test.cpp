// SPDX-License-Identifier: MIT
// The installed tree, the executables linked against it downstream, and the
// launcher, all used for real. The tree is installed once, by the setup test
// Install.IntoAFreshPrefix.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/keyvalue.hpp"
#include "support/process.hpp"
#include "support/readelf.hpp"
#include "support/sanitizer.hpp"

namespace fs = std::filesystem;

namespace {

using testing::HasSubstr;

// Checks an installed tree in place: its files and modes, what pkg-config reports from it, whether
// executables linked downstream need the interposer ahead of libc, and how the launcher sets
// LD_PRELOAD before it becomes the command. The tests share these three paths and no other state.
// Nothing here creates the tree, so it has to exist before the first test runs, and no test writes
// to it, so their order does not matter.
const fs::path prefix = configured::install_prefix;
const fs::path libdir = prefix / configured::install_libdir;
const fs::path launcher = prefix / configured::install_bindir / "loadinterposer-run";

TEST(Installed, LibraryUnderLibdirUnchangedAndReadOnlyForAll) {
    const fs::path lib = libdir / "libloadinterposer.so";
    ASSERT_TRUE(fs::is_regular_file(lib));
    EXPECT_EQ(files::mode_of(lib), 0644u);
    // The comparison sits inside EXPECT_TRUE so that a mismatch prints this message and not the
    // bytes of both libraries.
    EXPECT_TRUE(files::bytes(lib) == files::bytes(configured::interposer)) << "install must not rewrite the file";
}

TEST(Installed, TreeIsExactlyTheseFilesWithTheseModes) {
    // Keys are paths relative to the prefix and directories are entries too, so the final
    // comparison fails on a missing file, an extra one or a wrong mode alike.
    std::map<std::string, unsigned> tree;
    for (const auto& e : fs::recursive_directory_iterator(prefix))
        tree[fs::relative(e.path(), prefix).string()] = files::mode_of(e.path());
    const std::string lib = configured::install_libdir;
    const std::string bin = configured::install_bindir;
    const std::string doc = configured::install_docdir;
    const std::string man1 = configured::install_mandir + "/man1";
    const std::string overrides = configured::install_datarootdir + "/lintian/overrides";
    const std::string licenses = configured::install_datarootdir + "/licenses/loadinterposer";
    const std::string data = configured::install_datarootdir + "/loadinterposer";
    std::map<std::string, unsigned> expected = {
        {lib + "/libloadinterposer.so", 0644},
        {lib + "/pkgconfig/loadinterposer.pc", 0644},
        {lib + "/cmake/loadinterposer/loadinterposer-config.cmake", 0644},
        {lib + "/cmake/loadinterposer/loadinterposer-config-version.cmake", 0644},
        {lib + "/cmake/loadinterposer/loadinterposer-targets.cmake", 0644},
        {bin + "/loadinterposer-run", 0755},
        {bin + "/loadinterposer-inspect", 0755},
        {configured::install_libexecdir + "/loadinterposer/loadinterposer-report", 0755},
        {man1 + "/loadinterposer-run.1.gz", 0644},
        {man1 + "/loadinterposer-inspect.1.gz", 0644},
        {doc + "/copyright", 0644},
        {doc + "/changelog.gz", 0644},
        {overrides + "/loadinterposer", 0644},
        {licenses + "/LICENSE", 0644},
        {data + "/report.schema.json", 0644},
    };
    // CMake names an install without a build type "noconfig".
    std::string lower = configured::config.empty() ? "noconfig" : configured::config;
    // CMake puts the configuration in lower case into the name of this file: RelWithDebInfo gives
    // loadinterposer-targets-relwithdebinfo.cmake.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    expected[lib + "/cmake/loadinterposer/loadinterposer-targets-" + lower + ".cmake"] = 0644;
    // Each directory brings its parents with it: lib/pkgconfig adds lib/pkgconfig, then lib, and
    // stops at the empty path. The install directories must be relative for this to end, since the
    // parent of "/" is "/" again. Shared parents are simply assigned 0755 more than once.
    for (fs::path p : std::vector<fs::path>{lib + "/pkgconfig", lib + "/cmake/loadinterposer", bin, man1, doc, overrides, licenses,
                                            data, configured::install_libexecdir + "/loadinterposer"})
        for (; !p.empty(); p = p.parent_path()) expected[p.string()] = 0755;
    EXPECT_EQ(tree, expected);
}

// The downstream programs were built and run by the Downstream.* tests; here
// their needed lists: the bare name, ahead of libc.
// quiet_host calls no dlopen of its own: the link flags alone keep the
// library against the toolchain's --as-needed.
TEST(Downstream, NeededEntryIsTheBareNameAheadOfLibc) {
    // Both ways of linking are crossed with both hosts, because the package and the pkg-config
    // file each carry their own link flags and either could lose the library or its place.
    for (const char* way : {"package", "pkg-config"})
        for (const char* host : {"downstream", "quiet_host"}) {
            const elf::file exe(configured::readelf,
                                fs::path(configured::downstream_dir) / way / configured::sub_build_exe_dir / host);
            EXPECT_TRUE(exe.needs_before("libloadinterposer.so", "libc.so.6"))
                << way << ", " << host << ": " << testing::PrintToString(exe.needed());
        }
}

// The installed pkg-config file names the prefix it was installed under,
// plainly: its paths are what a run path copies.
TEST(Installed, PkgConfigReportsTheVersionAndPlainPaths) {
    const auto r = process::run({configured::pkg_config, "--modversion", "loadinterposer"},
                                {{"PKG_CONFIG_PATH", libdir / "pkgconfig"}});
    EXPECT_EQ(r.output, configured::version + "\n");
    const auto dir = process::run({configured::pkg_config, "--variable=libdir", "loadinterposer"},
                                  {{"PKG_CONFIG_PATH", libdir / "pkgconfig"}});
    // lexically_normal folds any ".." out of the expected path without asking the file system, so
    // a libdir that pkg-config reports with such a detour does not match.
    EXPECT_EQ(dir.output, fs::path(libdir).lexically_normal().string() + "\n");
    EXPECT_THAT(dir.output, testing::Not(HasSubstr("/..")));
    const auto libs = process::run({configured::pkg_config, "--libs", "loadinterposer"},
                                   {{"PKG_CONFIG_PATH", libdir / "pkgconfig"}});
    // The push and pop of the linker's state confine --no-as-needed to this one library, leaving
    // the flags of whatever follows as they were. The match is exact, down to the space before the
    // newline.
    EXPECT_EQ(libs.output, "-L" + fs::path(libdir).lexically_normal().string() +
                               " -Wl,--push-state,--no-as-needed -lloadinterposer -Wl,--pop-state \n");
}

// --- The launcher ------------------------------------------------------------

TEST(Installed, LauncherPutsTheLibraryFirstAndKeepsWhatWasThere) {
    // The expected path has its symbolic links resolved, so the launcher has to put the resolved
    // path into LD_PRELOAD, also when the prefix is reached through a link.
    const std::string lib = fs::canonical(libdir / "libloadinterposer.so");
    const std::string& other = configured::recorder;
    struct row {
        const char* what;
        process::environment env;
        std::string expected;
    };
    // The first row needs a child environment without an LD_PRELOAD of its own, or the result
    // would not be the library alone. The last row separates its entries with a space, which the
    // loader accepts as well as a colon: the launcher must find the library behind either, and
    // leave the string as it was.
    const row rows[] = {
        {"empty", {}, lib},
        {"one entry kept after it", {{"LD_PRELOAD", other}}, lib + ":" + other},
        {"already first: not added twice", {{"LD_PRELOAD", lib + ":" + other}}, lib + ":" + other},
        {"already later: left where it is", {{"LD_PRELOAD", other + " " + lib}}, other + " " + lib},
    };
    for (const row& r : rows) {
        // printf without a newline makes the output exactly the variable's value, as the command
        // started by the launcher sees it.
        const auto out = process::run({launcher, "/bin/sh", "-c", "printf '%s' \"$LD_PRELOAD\""}, r.env);
        EXPECT_EQ(out.exit_code, 0) << r.what << ": " << out.output;
        EXPECT_EQ(out.output, r.expected) << r.what;
    }
}

TEST(Installed, LauncherExecsTheCommandWithItsExitStatus) {
    EXPECT_EQ(process::run({launcher, "/bin/sh", "-c", "exit 7"}).exit_code, 7);
    // The "--" ends the launcher's own options and must not be passed on as the command.
    EXPECT_EQ(process::run({launcher, "--", "/bin/sh", "-c", "exit 3"}).exit_code, 3);
    // Replaced by the command, not its parent: the command's parent is us.
    const auto parent = process::run({launcher, "/bin/sh", "-c", "echo $PPID"});
    // exec keeps the process id and the parent, so the shell's PPID is this test's pid. A launcher
    // that forked would show its own pid here.
    EXPECT_EQ(parent.output, std::to_string(getpid()) + "\n");
    EXPECT_EQ(process::run({launcher, "/nonexistent/command"}).exit_code, 127);
}

TEST(Installed, LauncherMakesTheInterposerActive) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto r = process::run({launcher, configured::demo, "libssl.so.3", "launched"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The launched program is asked for libssl; "no" means that its symbols stayed out of the
    // global scope.
    EXPECT_EQ(keyvalue::value(r.output, "ssl_global"), "no");
}

TEST(Installed, LauncherExplainsItselfAndRefusesBadUse) {
    const auto help = process::run({launcher, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.output, HasSubstr("Usage: loadinterposer-run [--report[=FILE]] [--report-format=text|json]\n"));
    EXPECT_THAT(help.output, HasSubstr("LD_PRELOAD"));
    // Misuse of the launcher itself gives 125, apart from the 127 of a command that cannot be
    // found, so a caller can tell the two.
    EXPECT_EQ(process::run({launcher}).exit_code, 125);
    EXPECT_EQ(process::run({launcher, "--bogus"}).exit_code, 125);
    EXPECT_EQ(process::run({launcher, "--version"}).output,
              std::string("loadinterposer-run ") + configured::version + "\n");
}

}  // namespace
