// SPDX-License-Identifier: MIT
// What Packages.Make built: the .tar.gz the way the package preset makes it,
// and the Debian packages that dpkg-buildpackage makes from the source
// package. What they carry, what lintian says, and the packages unpacked into
// a throwaway root and used from there.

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
         {"bin/loadinterposer-run", "libexec/loadinterposer/loadinterposer-report",
          "share/man/man1/loadinterposer-run.1.gz", "share/lintian/overrides/loadinterposer"}},
        {"libloadinterposer-dev",
         {lib + "/cmake/loadinterposer/loadinterposer-config.cmake",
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

// The .tar.gz is the same tree as the three packages' /usr together (less the
// per-package documentation), under one top directory, with the library as
// its tree built it.
TEST(Packages, TarGzCarriesWhatThePackagesCarry) {
    const fs::path tgz = made(".tar.gz", "loadinterposer-");
    ASSERT_FALSE(tgz.empty());
    const auto tgz_list = process::run({configured::tar, "-tvzf", tgz});
    const auto in_tgz = listing(tgz_list.output, std::regex(R"(^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+[^/]+/(.*)$)"));
    for (const auto& [path, mode] : in_tgz) {
        if (mode[0] == 'd') {
            EXPECT_EQ(mode, "drwxr-xr-x") << path;
        }
    }
    const std::string lib = "lib/" + configured::multiarch;
    for (const std::string& f : {lib + "/libloadinterposer.so", lib + "/pkgconfig/loadinterposer.pc",
                                std::string("bin/loadinterposer-run"),
                                std::string("libexec/loadinterposer/loadinterposer-report"),
                                std::string("share/man/man1/loadinterposer-run.1.gz"),
                                std::string("share/doc/loadinterposer/copyright"),
                                std::string("share/doc/loadinterposer/changelog.gz")})
        EXPECT_TRUE(in_tgz.count(f)) << f << "\n" << tgz_list.output;
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    std::set<std::string> in_debs, archived;
    for (const char* package : {"libloadinterposer", "loadinterposer", "libloadinterposer-dev"})
        for (const auto& [path, mode] : listing(process::run({configured::dpkg_deb, "-c", deb(package)}).output, deb_row))
            if (mode[0] != 'd' && path.rfind("share/doc/", 0) != 0 && path.rfind("share/lintian/", 0) != 0 &&
                path.find("-none.cmake") == std::string::npos)
                in_debs.insert(path);
    for (const auto& [path, mode] : in_tgz)
        if (mode[0] != 'd' && path.rfind("share/doc/", 0) != 0 && path.rfind("share/lintian/", 0) != 0 &&
            path.find("-release.cmake") == std::string::npos)
            archived.insert(path);
    EXPECT_EQ(in_debs, archived);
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
        {"libloadinterposer-dev", "same", same_version},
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

// Debian's build flags reach the report program: immediate binding, read-only
// relocations, a position-independent executable with stack protection.
TEST(Packages, HardeningFlagsReachTheReportProgram) {
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    const elf::file report(configured::readelf, root / "usr/libexec/loadinterposer/loadinterposer-report");
    const auto flags = report.dynamic_values("FLAGS_1");
    ASSERT_FALSE(flags.empty());
    EXPECT_THAT(flags.front(), HasSubstr("NOW"));
    EXPECT_THAT(flags.front(), HasSubstr("PIE"));
    const auto symbols = process::run({configured::readelf, "--dyn-syms", "-W", root / "usr/libexec/loadinterposer/loadinterposer-report"});
    EXPECT_THAT(symbols.output, HasSubstr("__stack_chk_fail"));
    const auto segments = process::run({configured::readelf, "-lW", root / "usr/libexec/loadinterposer/loadinterposer-report"});
    EXPECT_THAT(segments.output, HasSubstr("GNU_RELRO"));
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

    const auto flags = process::run({configured::pkg_config, "--libs", "loadinterposer"},
                                    {{"PKG_CONFIG_PATH", root / libdir / "pkgconfig"}});
    EXPECT_THAT(flags.output, HasSubstr("-lloadinterposer"));
    EXPECT_THAT(flags.output, HasSubstr("-L" + (root / libdir).string()));
}

TEST(Packages, LauncherFromTheUnpackedRootMakesTheInterposerActive) {
    SKIP_WITHOUT_DEBIAN_PACKAGES();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto launched = process::run({root / "usr/bin/loadinterposer-run", configured::demo, "libssl.so.3", "launched"});
    EXPECT_EQ(launched.exit_code, 0) << launched.output;
    EXPECT_EQ(keyvalue::value(launched.output, "ssl_global"), "no");
}

}  // namespace
