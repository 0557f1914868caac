// SPDX-License-Identifier: MIT
// What Packages.Make built: the .tar.gz the way the package preset makes it,
// the Debian packages that dpkg-buildpackage makes from the source package,
// and the RPMs that rpmbuild makes from the RPM spec. What they carry, what
// lintian and rpmlint say, and the packages unpacked or installed into a
// throwaway root and used from there.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>
#include <string>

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

using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

const fs::path out = configured::packages_dir;
const fs::path root = out / "root";
const std::string libdir = "usr/lib/" + configured::multiarch;

// The file Packages.Make made whose name starts with PREFIX and ends with
// SUFFIX, or an empty path.
fs::path made(const std::string& suffix, const std::string& prefix = "") {
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(suffix) && name.rfind(prefix, 0) == 0) return e.path();
    }
    return {};
}

const std::string version = configured::version;
fs::path deb(const std::string& package) { return made("_" + version + "_amd64.deb", package + "_"); }

// The archive is missing only where Packages.Make said why (the registry
// that serves glibc 2.31 could not be reached); missing otherwise, it fails.
#define SKIP_WITHOUT_ARCHIVE()                                                                     \
    do {                                                                                           \
        if (fs::exists(out / "archive-skipped"))                                                   \
            GTEST_SKIP() << "no archive was made: " << files::bytes(out / "archive-skipped");      \
    } while (false)

#define SKIP_WITHOUT_DEBIAN_PACKAGES()                                                             \
    do {                                                                                           \
        if (made(".changes").empty())                                                              \
            GTEST_SKIP() << "no Debian packages were made: dpkg-buildpackage and debhelper are "    \
                            "not installed here (Packages.Make says so)";                           \
    } while (false)

std::string field(const fs::path& package, const char* name) {
    auto v = process::run({configured::dpkg_deb, "-f", package, name}).output;
    return v.substr(0, v.find_last_not_of('\n') + 1);
}

// Whether version a (as 2.2.5) comes before version b; the empty one first.
bool older(const std::string& a, const std::string& b) {
    const auto numbers = [](const std::string& v) {
        std::vector<int> parts;
        std::istringstream in(v);
        for (std::string p; std::getline(in, p, '.');) parts.push_back(std::stoi(p));
        return parts;
    };
    return numbers(a) < numbers(b);
}

// Mode letters and path of each entry of a package listing, paths relative to
// the install prefix.
std::map<std::string, std::string> listing(const std::string& text, const std::regex& row) {
    std::map<std::string, std::string> entries;
    for (const auto& line : files::lines_of(text)) {
        std::smatch m;
        if (std::regex_match(line, m, row) && !std::string(m[2]).empty()) {
            std::string path = m[2];
            if (path.back() == '/') path.pop_back();
            entries[path] = m[1];
        }
    }
    return entries;
}

const std::regex deb_row(R"(^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+\./usr/?(.*)$)");

// Each Debian package holds its part: the library alone (Multi-Arch: same),
// the launcher with the report program and manual page (Multi-Arch: foreign),
// and the development files; each with its copyright and changelog.
TEST(Packages, EachDebianPackageHoldsItsPart) {
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    struct row {
        std::string package;
        std::vector<std::string> files;
    };
    const std::string lib = "lib/" + configured::multiarch;
    const row rows[] = {
        {"libloadinterposer", {lib + "/libloadinterposer.so", "share/lintian/overrides/libloadinterposer"}},
        {"loadinterposer",
         {"bin/loadinterposer-run", "bin/loadinterposer-inspect", "libexec/loadinterposer/loadinterposer-report",
          "share/man/man1/loadinterposer-run.1.gz", "share/man/man1/loadinterposer-inspect.1.gz",
          "share/loadinterposer/report.schema.json"}},
        {"libloadinterposer-dev",
         {"bin/dh_loadinterposer", "share/man/man1/dh_loadinterposer.1.gz",
          "share/perl5/Debian/Debhelper/Sequence/loadinterposer.pm",
          lib + "/cmake/loadinterposer/loadinterposer-config.cmake",
          lib + "/cmake/loadinterposer/loadinterposer-config-version.cmake",
          lib + "/cmake/loadinterposer/loadinterposer-targets.cmake",
          lib + "/cmake/loadinterposer/loadinterposer-targets-none.cmake", lib + "/pkgconfig/loadinterposer.pc",
          "share/doc/libloadinterposer-dev/README.Debian"}},
    };
    for (const auto& r : rows) {
        const fs::path package = deb(r.package);
        ASSERT_FALSE(package.empty()) << r.package;
        std::map<std::string, std::string> expected;
        for (const auto& f : r.files) expected[f] = f.rfind("bin/", 0) == 0 || f.find("/loadinterposer-report") !=
                                                                              std::string::npos
                                                        ? "-rwxr-xr-x"
                                                        : "-rw-r--r--";
        expected["share/doc/" + r.package + "/copyright"] = "-rw-r--r--";
        expected["share/doc/" + r.package + "/changelog.gz"] = "-rw-r--r--";
        std::map<std::string, std::string> files_only;
        for (const auto& [path, mode] : listing(process::run({configured::dpkg_deb, "-c", package}).output, deb_row))
            if (mode[0] != 'd') files_only[path] = mode;
        EXPECT_EQ(files_only, expected) << r.package;
    }
}

// The .tar.gz is the same tree as the three Debian packages' /usr together
// (less the per-package documentation), in the lib64 layout of the package
// preset, under one top directory.
TEST(Packages, TarGzCarriesWhatThePackagesCarry) {
    SKIP_WITHOUT_ARCHIVE();
    const fs::path tgz = made(".tar.gz", "loadinterposer-");
    ASSERT_FALSE(tgz.empty());
    const auto tgz_list = process::run({configured::tar, "-tvzf", tgz});
    const auto in_tgz = listing(tgz_list.output, std::regex(R"(^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+[^/]+/(.*)$)"));
    for (const auto& [path, mode] : in_tgz) {
        if (mode[0] == 'd') {
            EXPECT_EQ(mode, "drwxr-xr-x") << path;
        }
    }
    const std::string lib = "lib64";
    for (const std::string& f : {lib + "/libloadinterposer.so", lib + "/pkgconfig/loadinterposer.pc",
                                std::string("bin/loadinterposer-run"),
                                std::string("libexec/loadinterposer/loadinterposer-report"),
                                std::string("share/man/man1/loadinterposer-run.1.gz"),
                                std::string("share/doc/loadinterposer/copyright"),
                                std::string("share/doc/loadinterposer/changelog.gz")})
        EXPECT_TRUE(in_tgz.count(f)) << f << "\n" << tgz_list.output;
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    // Files both carry alike: not directories, not the documentation each
    // package has of its own, not the CMake targets file named after the
    // build type (None for Debian's build, Release for the archive), not the
    // debhelper add-on, which is Debian's.
    const auto alike = [](const std::string& path, const std::string& mode) {
        for (const char* own : {"share/doc/", "share/lintian/", "share/licenses/", "share/perl5/",
                                "bin/dh_loadinterposer", "share/man/man1/dh_loadinterposer."})
            if (path.rfind(own, 0) == 0) return false;
        return mode[0] != 'd' && path.find("-none.cmake") == std::string::npos &&
               path.find("-release.cmake") == std::string::npos;
    };
    std::set<std::string> in_debs, archived;
    for (const char* package : {"libloadinterposer", "loadinterposer", "libloadinterposer-dev"})
        for (const auto& [path, mode] : listing(process::run({configured::dpkg_deb, "-c", deb(package)}).output, deb_row))
            if (alike(path, mode))
                in_debs.insert(std::regex_replace(path, std::regex("^lib/" + configured::multiarch + "/"), "lib64/"));
    for (const auto& [path, mode] : in_tgz)
        if (alike(path, mode)) archived.insert(path);
    EXPECT_EQ(in_debs, archived);
}

// The source packages hold the source tree as git sees it (tracked files and
// new ones it does not ignore), whatever else the tree holds: build trees the
// presets left under build/, out/ or obj-*/, a stray file beside them.
// dpkg-source leaves out git's own files, so the Debian one holds those less.
TEST(Packages, SourcePackagesHoldTheSourceTreeAndNothingElse) {
    if (configured::git.empty()) GTEST_SKIP() << "git is not installed here, so the tree's own files are not known";
    const auto inside = process::run({configured::git, "-C", configured::source_dir, "rev-parse", "--is-inside-work-tree"});
    if (inside.exit_code != 0 || inside.output.rfind("true", 0) != 0)
        GTEST_SKIP() << "the source is not a git work tree, so its own files are not known";
    const auto listed = process::run({configured::git, "-C", configured::source_dir, "ls-files", "-z", "--cached",
                                      "--others", "--exclude-standard"});
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    std::set<std::string> tree, tree_less_git;
    std::istringstream in(listed.output);
    for (std::string path; std::getline(in, path, '\0');) {
        // A tracked file deleted from the work tree is not in it.
        if (!fs::exists(fs::path(configured::source_dir) / path)) continue;
        tree.insert(path);
        if (!fs::path(path).filename().string().starts_with(".git")) tree_less_git.insert(path);
    }
    // Entries of a tarball whose files lie under one top directory.
    const auto files_in = [](const fs::path& tarball) {
        const auto r = process::run({configured::tar, "-taf", tarball});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        std::set<std::string> files;
        for (const auto& line : files::lines_of(r.output))
            if (!line.ends_with("/") && line.find('/') != std::string::npos) files.insert(line.substr(line.find('/') + 1));
        return files;
    };
    bool checked = false;
    if (const fs::path native = made(".tar.xz", "loadinterposer_"); !native.empty()) {
        EXPECT_EQ(files_in(native), tree_less_git) << native;
        checked = true;
    }
    const fs::path rpm_source = out.parent_path() / "rpmbuild" / "SOURCES" / ("loadinterposer-" + version + ".tar.gz");
    if (fs::exists(rpm_source)) {
        EXPECT_EQ(files_in(rpm_source), tree) << rpm_source;
        checked = true;
    }
    if (!checked) GTEST_SKIP() << "no source package was made: Packages.Make says why";
}

// Debian 11, the oldest release the compatibility suite covers, has glibc
// 2.31 and GCC 10's runtime. No file of the archive needs a symbol version
// newer than those, so it runs there and on RHEL 8 and 9; a version of a
// library not listed here fails too. (The RPMs, like the Debian packages,
// are built for the system that builds them.)
TEST(Packages, ShippedFilesNeedNoVersionNewerThanDebian11Has) {
    SKIP_WITHOUT_ARCHIVE();
    const std::map<std::string, std::string> newest = {
        {"GLIBC_", "2.31"}, {"GLIBCXX_", "3.4.28"}, {"CXXABI_", "1.3.12"}, {"GCC_", "7.0.0"}};
    const auto check = [&](const std::string& what, const std::string& needed) {
        const auto split = needed.find_last_of('_');
        const auto limit = newest.find(needed.substr(0, split + 1));
        if (split == std::string::npos || limit == newest.end()) {
            ADD_FAILURE() << what << " needs " << needed << ", a version of no library Debian 11 is known for";
            return;
        }
        EXPECT_FALSE(older(limit->second, needed.substr(split + 1))) << what << " needs " << needed;
    };
    const fs::path top = out / "archive" / ("loadinterposer-" + version + "-Linux");
    ASSERT_TRUE(fs::is_directory(top)) << "the archive was not unpacked";
    int elf_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (!e.is_regular_file() || files::bytes(e.path()).rfind("\x7f" "ELF", 0) != 0) continue;
        ++elf_files;
        for (const auto& [library, versions] : elf::file(configured::readelf, e.path()).version_needs())
            for (const auto& [name, index] : versions) check(e.path().string() + " (" + library + ")", name);
    }
    EXPECT_EQ(elf_files, 3) << "the library, the report program and the inspector";
}

// lintian --pedantic on the .changes, which covers the source package and
// every binary one: no tag at all but those overridden with their reason.
TEST(Packages, LintianPedanticShowsNothingNotOverridden) {
    if (configured::lintian.empty()) GTEST_SKIP() << "lintian is not installed here";
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    const auto r = process::run({configured::lintian, "--pedantic", "--info", "--fail-on", "error,warning,info,pedantic",
                                 made(".changes")});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const auto& line : files::lines_of(r.output)) {
        EXPECT_THAT(line, testing::Not(MatchesRegex("^[EWIPX]: .*"))) << "only overridden tags may remain";
    }
}

// The fields a distribution reads: each package's Multi-Arch, the library's
// Depends exactly the libc6 that serves the newest symbol version it binds,
// the others tied to the library's exact version, and a debug-symbols
// package for the report program.
TEST(Packages, ControlFieldsAreTheSplitsOwn) {
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    std::string newest;
    for (const auto& [file, versions] : elf::file(configured::readelf, root / libdir / "libloadinterposer.so").version_needs())
        for (const auto& [name, index] : versions)
            if (name.rfind("GLIBC_", 0) == 0 && older(newest, name.substr(6))) newest = name.substr(6);
    struct row {
        const char* package;
        const char* multi_arch;
        std::string depends;  // a regular expression
    };
    const std::string same_version = "libloadinterposer \\(= " + std::regex_replace(version, std::regex("\\."), "\\.") + "\\)";
    const row rows[] = {
        {"libloadinterposer", "same", "libc6 \\(>= " + std::regex_replace(newest, std::regex("\\."), "\\.") + "\\)"},
        {"loadinterposer", "foreign", same_version + ", libc6 .*"},
        // The debhelper add-on is a Perl program.
        {"libloadinterposer-dev", "same", same_version + ", perl:any"},
    };
    for (const auto& r : rows) {
        const fs::path package = deb(r.package);
        ASSERT_FALSE(package.empty()) << r.package;
        EXPECT_EQ(field(package, "Version"), version) << r.package;
        EXPECT_EQ(field(package, "Architecture"), "amd64") << r.package;
        EXPECT_EQ(field(package, "Multi-Arch"), r.multi_arch) << r.package;
        EXPECT_THAT(field(package, "Depends"), MatchesRegex(r.depends)) << r.package;
        EXPECT_THAT(field(package, "Maintainer"), MatchesRegex(R"(.+ <[^@ ]+@[^@ ]+\.[a-z]+>)")) << r.package;
        EXPECT_THAT(field(package, "Description"), HasSubstr("\n ")) << r.package << ": a long description";
    }
    const fs::path dbgsym = made("_amd64.deb", "loadinterposer-dbgsym_");
    ASSERT_FALSE(dbgsym.empty()) << "no debug symbols package";
    EXPECT_THAT(process::run({configured::dpkg_deb, "-c", dbgsym}).output, HasSubstr("/usr/lib/debug/.build-id/"));
}

// The report program is hardened as Debian's build flags harden it, in the
// Debian package and in the archive: immediate binding, read-only
// relocations, a position-independent executable with stack protection; and
// for the archive, whose program is built against glibc 2.31 by the
// project's own options, fortified calls (its compile command; lintian
// checks the Debian package's).
TEST(Packages, ReportProgramIsHardenedInTheDebianPackageAndTheArchive) {
    struct row {
        std::string what;
        fs::path program;
        bool made;
        std::string why_not;
    };
    const std::string report = "libexec/loadinterposer/loadinterposer-report";
    const fs::path archived = out / "archive" / ("loadinterposer-" + version + "-Linux") / report;
    const row rows[] = {
        {"the Debian package's", root / "usr" / report, !made(".changes").empty(),
         "dpkg-buildpackage and debhelper are not installed here"},
        {"the archive's", archived, !fs::exists(out / "archive-skipped"),
         fs::exists(out / "archive-skipped") ? files::bytes(out / "archive-skipped") : ""},
    };
    int checked = 0;
    for (const auto& r : rows) {
        if (!r.made) continue;
        ++checked;
        const elf::file program(configured::readelf, r.program);
        const auto flags = program.dynamic_values("FLAGS_1");
        ASSERT_FALSE(flags.empty()) << r.what;
        EXPECT_THAT(flags.front(), HasSubstr("NOW")) << r.what;
        EXPECT_THAT(flags.front(), HasSubstr("PIE")) << r.what;
        EXPECT_EQ(program.header_field("Type").substr(0, 3), "DYN") << r.what;
        const auto symbols = process::run({configured::readelf, "--dyn-syms", "-W", r.program});
        EXPECT_THAT(symbols.output, HasSubstr("__stack_chk_fail")) << r.what;
        const auto segments = process::run({configured::readelf, "-lW", r.program});
        EXPECT_THAT(segments.output, HasSubstr("GNU_RELRO")) << r.what;
    }
    if (fs::exists(archived)) {
        const std::string commands = files::bytes(out / "archive" / "compile_commands.json");
        const std::regex entry(R"re("command": "((?:[^"\\]|\\.)*)",\s*"file": "[^"]*/launcher/report_main\.cpp")re");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(commands, m, entry)) << "no compile command for report_main.cpp";
        EXPECT_THAT(std::string(m[1]), HasSubstr("-D_FORTIFY_SOURCE=2"));
        EXPECT_THAT(std::string(m[1]), MatchesRegex(".* -O[1-3s] .*")) << "fortified calls need optimisation";
    }
    if (checked == 0) GTEST_SKIP() << rows[0].why_not << "; " << rows[1].why_not;
}

// Unpacked into a throwaway root, as dpkg would install it: the library in
// the multiarch directory, the documentation where Debian keeps it, and the
// launcher and pkg-config file working from there.
TEST(Packages, DebUnpackedIntoARootWorksFromThere) {
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    const std::map<std::string, unsigned> expected = {
        {libdir + "/libloadinterposer.so", 0644},
        {libdir + "/pkgconfig/loadinterposer.pc", 0644},
        {libdir + "/cmake/loadinterposer/loadinterposer-config.cmake", 0644},
        {"usr/bin/loadinterposer-run", 0755},
        {"usr/libexec/loadinterposer/loadinterposer-report", 0755},
        {"usr/share/man/man1/loadinterposer-run.1.gz", 0644},
        {"usr/share/doc/loadinterposer/copyright", 0644},
        {"usr/share/doc/libloadinterposer/changelog.gz", 0644},
        {"usr/share/lintian/overrides/libloadinterposer", 0644},
    };
    for (const auto& [path, mode] : expected) EXPECT_EQ(files::mode_of(root / path), mode) << path;

    const std::string lib = fs::canonical(root / libdir / "libloadinterposer.so");
    const auto preload =
        process::run({root / "usr/bin/loadinterposer-run", "/bin/sh", "-c", "printf '%s' \"$LD_PRELOAD\""});
    EXPECT_EQ(preload.output, lib);

    // Installed for /usr, the pkg-config file names /usr, plainly; a root
    // unpacked elsewhere is named to pkg-config as its prefix.
    EXPECT_THAT(files::lines_of(files::bytes(root / libdir / "pkgconfig/loadinterposer.pc")),
                testing::Contains("prefix=/usr"));
    const auto flags = process::run({configured::pkg_config, "--define-variable=prefix=" + (root / "usr").string(),
                                     "--libs", "loadinterposer"},
                                    {{"PKG_CONFIG_PATH", root / libdir / "pkgconfig"}});
    EXPECT_THAT(flags.output, HasSubstr("-lloadinterposer"));
    EXPECT_THAT(flags.output, HasSubstr("-L" + (root / libdir).string() + " "));
}

TEST(Packages, LauncherFromTheUnpackedRootMakesTheInterposerActive) {
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto launched = process::run({root / "usr/bin/loadinterposer-run", configured::demo, "libssl.so.3", "launched"});
    EXPECT_EQ(launched.exit_code, 0) << launched.output;
    EXPECT_EQ(keyvalue::value(launched.output, "ssl_global"), "no");
}

// A downstream package built with plain dh and the add-on that
// libloadinterposer-dev provides (dh-sequence-loadinterposer in its
// Build-Depends), against the unpacked packages: the binary package whose
// program links the library depends on libloadinterposer, which
// dpkg-shlibdeps alone cannot derive; the one that does not link it does not.
TEST(Packages, DebhelperAddOnGivesADownstreamPackageItsDependency) {
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    const files::temporary_directory dir("downstream-deb");
    const fs::path source = dir.path() / "downstream";
    fs::copy(configured::downstream_deb_source, source, fs::copy_options::recursive);
    const std::string lib_dir = (root / libdir).string();
    const char* path = std::getenv("PATH");
    // The add-on and its program from the unpacked root; dpkg-shlibdeps
    // finds the library there; the build dependencies are not installed, so
    // dpkg-buildpackage is told not to check them.
    const auto built = process::run(
        {"/usr/bin/env", "-C", source,
         // Run inside a Debian build (dh_auto_test), none of its settings
         // reach this one.
         "-u", "DH_INTERNAL_OPTIONS", "-u", "DH_INTERNAL_OVERRIDE", "-u", "DH_INTERNAL_BUILDFLAGS", "-u", "DH_OPTIONS",
         "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", "-u", "CFLAGS", "-u", "CXXFLAGS", "-u", "CPPFLAGS",
         "-u", "LDFLAGS", "PATH=" + (root / "usr/bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
         // This tree's compiler, so that a clang tree builds it with clang.
         "CC=" + configured::c_compiler, configured::dpkg_buildpackage, "-us", "-uc", "-b", "-d"},
        {{"PERL5LIB", root / "usr/share/perl5"}, {"LOADINTERPOSER_LIBDIR", lib_dir}, {"LD_LIBRARY_PATH", lib_dir}});
    ASSERT_EQ(built.exit_code, 0) << built.output;
    EXPECT_THAT(built.output, HasSubstr("dh_loadinterposer"));
    struct row {
        const char* package;
        bool links_it;
    };
    for (const row& r : {row{"downstream-linked", true}, row{"downstream-plain", false}}) {
        const fs::path package = dir.path() / (std::string(r.package) + "_1.0_amd64.deb");
        ASSERT_TRUE(fs::exists(package)) << r.package;
        const std::string depends = field(package, "Depends");
        if (r.links_it) {
            EXPECT_THAT(depends, HasSubstr("libloadinterposer (>= 1.1.0.0)")) << r.package;
        } else {
            EXPECT_THAT(depends, testing::Not(HasSubstr("libloadinterposer"))) << r.package;
        }
        EXPECT_THAT(depends, HasSubstr("libc6")) << r.package << ": dpkg-shlibdeps's own";
    }
}

// --- The RPMs ------------------------------------------------------------------

#define SKIP_WITHOUT_RPMS()                                                                        \
    do {                                                                                           \
        if (made(".x86_64.rpm").empty())                                                           \
            GTEST_SKIP() << "no RPMs were made: rpmbuild is not installed here (Packages.Make says so)"; \
    } while (false)

const std::string rpm_release = version + "-1";
// rpm opens its database even to read a package file, by default in
// ~/.rpmdb. Where a Debian build runs, HOME may be unwritable, and queries
// run at once race to create it; either way rpm complains on standard error.
// A query here reads a database of this process's own, made empty first.
process::outcome rpm_query(std::vector<std::string> args) {
    static const files::temporary_directory db("rpmdb");
    static const bool made = process::run({configured::rpm, "--dbpath", db.path(), "--initdb"}).exit_code == 0;
    EXPECT_TRUE(made) << "rpm --initdb --dbpath " << db.path();
    args.insert(args.begin(), {configured::rpm, "--dbpath", db.path()});
    return process::run(args);
}

fs::path rpm(const std::string& package, const fs::path& dir = out) {
    const fs::path p = dir / (package + "-" + rpm_release + ".x86_64.rpm");
    return fs::exists(p) ? p : fs::path{};
}

// Split as the lib64 world splits it, each file where RHEL-family systems
// keep it, the library executable as they install libraries; what each
// needs is derived from its files but for the library itself, which has no
// soname to derive it from: the others name it at their own version,
// release and architecture.
TEST(Rpm, EachPackageHoldsItsPartUnderLib64) {
    SKIP_WITHOUT_RPMS();
    struct row {
        std::string package;
        std::map<std::string, std::string> files;
        std::string requires_library;
    };
    const std::string same_build = "loadinterposer-libs(x86-64) = " + rpm_release;
    const row rows[] = {
        {"loadinterposer-libs",
         {{"/usr/lib64/libloadinterposer.so", "-rwxr-xr-x"},
          {"/usr/share/licenses/loadinterposer/LICENSE", "-rw-r--r--"}},
         ""},
        {"loadinterposer",
         {{"/usr/bin/loadinterposer-run", "-rwxr-xr-x"},
          {"/usr/bin/loadinterposer-inspect", "-rwxr-xr-x"},
          {"/usr/libexec/loadinterposer/loadinterposer-report", "-rwxr-xr-x"},
          {"/usr/share/man/man1/loadinterposer-run.1.gz", "-rw-r--r--"},
          {"/usr/share/man/man1/loadinterposer-inspect.1.gz", "-rw-r--r--"},
          {"/usr/share/loadinterposer/report.schema.json", "-rw-r--r--"},
          {"/usr/share/doc/loadinterposer/copyright", "-rw-r--r--"},
          {"/usr/share/doc/loadinterposer/changelog.gz", "-rw-r--r--"}},
         same_build},
        {"loadinterposer-devel",
         {{"/usr/lib64/cmake/loadinterposer/loadinterposer-config.cmake", "-rw-r--r--"},
          {"/usr/lib64/cmake/loadinterposer/loadinterposer-config-version.cmake", "-rw-r--r--"},
          {"/usr/lib64/cmake/loadinterposer/loadinterposer-targets.cmake", "-rw-r--r--"},
          {"/usr/lib64/cmake/loadinterposer/loadinterposer-targets-none.cmake", "-rw-r--r--"},
          {"/usr/lib64/pkgconfig/loadinterposer.pc", "-rw-r--r--"}},
         same_build},
    };
    for (const auto& r : rows) {
        const fs::path package = rpm(r.package);
        ASSERT_FALSE(package.empty()) << r.package;
        std::map<std::string, std::string> files_only;
        for (const auto& line : files::lines_of(rpm_query({"-qplv", package}).output)) {
            std::istringstream words(line);
            std::string mode, path;
            words >> mode;
            for (std::string w; words >> w;) path = w;
            if (!mode.empty() && mode[0] == '-') files_only[path] = mode;
        }
        EXPECT_EQ(files_only, r.files) << r.package;
        const auto info = rpm_query({"-qpi", package}).output;
        EXPECT_THAT(info, testing::ContainsRegex("License *: MIT")) << r.package;
        EXPECT_THAT(info, testing::ContainsRegex("Summary *: [A-Z]")) << r.package;
        EXPECT_EQ(rpm_query({"-qp", "--qf", "[%{PREFIXES}]", package}).output, "")
            << r.package << " is relocatable";
        EXPECT_THAT(info, HasSubstr("This package holds")) << r.package;
        const auto requires_ = rpm_query({"-qpR", package}).output;
        if (!r.requires_library.empty()) {
            EXPECT_THAT(files::lines_of(requires_), testing::Contains(r.requires_library)) << r.package;
        }
        if (r.package != "loadinterposer-devel") {
            EXPECT_THAT(requires_, HasSubstr("libc.so.6(GLIBC_2.2.5)(64bit)")) << r.package << ": derived from its files";
        }
    }
    // The library binds nothing newer than GLIBC_2.2.5, and rpm derives that.
    const auto library_requires = rpm_query({"-qpR", rpm("loadinterposer-libs")}).output;
    const std::regex glibc_version(R"(\(GLIBC_([0-9.]+)\))");
    for (std::sregex_iterator m(library_requires.begin(), library_requires.end(), glibc_version), end; m != end; ++m)
        EXPECT_EQ((*m)[1], "2.2.5") << library_requires;
}

// Built from the RPM spec by rpmbuild -ba: a source RPM holding the RPM spec and the
// source tarball, the RPM spec's own changelog, the distribution's flags on
// record, and the library as the build linked it, its form kept.
TEST(Rpm, BuiltFromTheSpecWithItsChangelogAndFlags) {
    SKIP_WITHOUT_RPMS();
    const fs::path source_rpm = out / ("loadinterposer-" + rpm_release + ".src.rpm");
    ASSERT_TRUE(fs::exists(source_rpm));
    const auto sources = rpm_query({"-qpl", source_rpm}).output;
    EXPECT_THAT(files::lines_of(sources), testing::UnorderedElementsAre(
                                              "loadinterposer.spec", "loadinterposer-" + version + ".tar.gz"));
    const auto changelog = rpm_query({"-qp", "--changelog", rpm("loadinterposer")}).output;
    EXPECT_THAT(changelog, testing::ContainsRegex("^\\* [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{4} .+ <[^>]+> - " +
                                                  std::regex_replace(rpm_release, std::regex("\\."), "\\.")));
    const auto optflags = rpm_query({"-qp", "--qf", "%{OPTFLAGS}", rpm("loadinterposer")}).output;
    EXPECT_FALSE(optflags.empty());
    const elf::file lib(configured::readelf, out / "rpm-built/libloadinterposer.so");
    EXPECT_TRUE(lib.dynamic_values("SONAME").empty());
    EXPECT_EQ(lib.needed(), (std::vector<std::string>{"libdl.so.2", "libc.so.6", "libpthread.so.0"}));
    EXPECT_THAT(lib.dynamic_values("RPATH"), ElementsAre(HasSubstr("[$ORIGIN:$ORIGIN/../Base64]")));
    const elf::file report(configured::readelf, out / "rpm-built/loadinterposer-report");
    const auto flags = report.dynamic_values("FLAGS_1");
    ASSERT_FALSE(flags.empty()) << "the RPM spec's link flags reach the report program";
    EXPECT_THAT(flags.front(), HasSubstr("NOW"));
}

// Built twice, the packages are the same bytes: the build time, every file's
// time and the library's version stamp come from SOURCE_DATE_EPOCH.
TEST(Rpm, TwoBuildsGiveTheSameBytes) {
    SKIP_WITHOUT_RPMS();
    int compared = 0;
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().extension() != ".rpm") continue;
        const fs::path again = out / "rebuilt" / e.path().filename();
        ASSERT_TRUE(fs::exists(again)) << again;
        EXPECT_TRUE(files::bytes(e.path()) == files::bytes(again)) << e.path().filename();
        ++compared;
    }
    EXPECT_GE(compared, 4) << "the source RPM and the three packages";
}

// rpmlint on the source RPM, the three packages and the programs' debugging
// information: no error but those the filter file names with their reasons.
TEST(Rpm, RpmlintShowsOnlyTheFilteredErrors) {
    if (configured::rpmlint.empty()) GTEST_SKIP() << "rpmlint is not installed here";
    SKIP_WITHOUT_RPMS();
    const auto r = process::run({configured::rpmlint, "-c", configured::rpmlint_filters,
                                 out / ("loadinterposer-" + rpm_release + ".src.rpm"), rpm("loadinterposer-libs"),
                                 rpm("loadinterposer"), rpm("loadinterposer-devel"), rpm("loadinterposer-debuginfo")});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr(" 0 errors,")) << r.output;
}

// Installed with rpm into a throwaway root, never the machine: the library in
// /usr/lib64 as the RPM spec's build linked it, and the launcher working from
// there.
TEST(Rpm, InstallsIntoAThrowawayRootAndWorksFromThere) {
    SKIP_WITHOUT_RPMS();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const files::temporary_directory dir("rpm-root");
    ASSERT_EQ(process::run({configured::rpm, "--root", dir.path(), "--initdb"}).exit_code, 0);
    // The empty root has no libc of its own to satisfy the requirements.
    const auto installed = process::run({configured::rpm, "--root", dir.path(), "-i", "--nodeps", "--noscripts",
                                         rpm("loadinterposer-libs"), rpm("loadinterposer"), rpm("loadinterposer-devel")});
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    const fs::path lib = dir.path() / "usr/lib64/libloadinterposer.so";
    EXPECT_EQ(files::mode_of(lib), 0755u);
    EXPECT_TRUE(files::bytes(lib) == files::bytes(out / "rpm-built/libloadinterposer.so"))
        << "rpm must not rewrite the file";
    const auto launched = process::run({dir.path() / "usr/bin/loadinterposer-run", configured::demo, "libssl.so.3", "launched"});
    EXPECT_EQ(launched.exit_code, 0) << launched.output;
    EXPECT_EQ(keyvalue::value(launched.output, "ssl_global"), "no");
    EXPECT_THAT(files::lines_of(files::bytes(dir.path() / "usr/lib64/pkgconfig/loadinterposer.pc")),
                testing::Contains("prefix=/usr"));
    const auto listed = process::run({configured::rpm, "--root", dir.path(), "-qa"});
    EXPECT_THAT(listed.output, HasSubstr("loadinterposer-libs-" + rpm_release));
}

}  // namespace
