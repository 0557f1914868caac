// SPDX-License-Identifier: MIT
// The .deb and .tar.gz that Packages.Make built the way the package preset
// does: what they carry, what lintian says, and the .deb unpacked into a
// throwaway root and used from there.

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

fs::path made(const std::string& suffix) {
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().string().ends_with(suffix)) return e.path();
    return {};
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

// The .tar.gz is the same tree as the .deb's /usr, under one top directory,
// and relocatable: unpacked anywhere, the launcher and pkg-config file find
// the library relative to themselves.
TEST(Packages, DebAndTarGzCarryTheSameFilesAndTheBuiltLibrary) {
    const fs::path deb = made(".deb");
    const fs::path tgz = made(".tar.gz");
    ASSERT_FALSE(deb.empty());
    ASSERT_FALSE(tgz.empty());

    const auto deb_list = process::run({configured::dpkg_deb, "-c", deb});
    const auto tgz_list = process::run({configured::tar, "-tvzf", tgz});
    const auto in_deb = listing(deb_list.output, std::regex(R"(^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+\./usr/?(.*)$)"));
    const auto in_tgz = listing(tgz_list.output, std::regex(R"(^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+[^/]+/(.*)$)"));
    EXPECT_EQ(in_deb, in_tgz) << deb_list.output << tgz_list.output;
    for (const auto& [path, mode] : in_deb) {
        if (mode[0] == 'd') {
            EXPECT_EQ(mode, "drwxr-xr-x") << path;
        }
    }
    EXPECT_TRUE(files::bytes(root / libdir / "libloadinterposer.so") ==
                files::bytes(configured::shipped_library))
        << "the package carries the built file unchanged";
}

TEST(Packages, LintianReportsNoErrorOrWarning) {
    if (configured::lintian.empty()) GTEST_SKIP() << "lintian is not installed here";
    const auto r = process::run({configured::lintian, "--pedantic", "--fail-on", "error,warning", made(".deb")});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const auto& line : files::lines_of(r.output)) {
        EXPECT_THAT(line, testing::Not(MatchesRegex("^[EWIP]: .*"))) << "only overridden tags may remain";
    }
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

// Depends is exactly the libc6 that serves the newest symbol version the
// package's programs and library need, which dpkg-shlibdeps reads from them.
TEST(Packages, ControlFieldsNameTheMinimumLibcAndAContact) {
    const fs::path deb = made(".deb");
    std::string newest;
    for (const fs::path& elf_file : {root / libdir / "libloadinterposer.so",
                                    root / "usr/libexec/loadinterposer/loadinterposer-report"})
        for (const auto& [file, versions] : elf::file(configured::readelf, elf_file).version_needs())
            for (const auto& [name, index] : versions)
                if (name.rfind("GLIBC_", 0) == 0 && older(newest, name.substr(6))) newest = name.substr(6);
    const auto field = [&](const char* name) {
        auto v = process::run({configured::dpkg_deb, "-f", deb, name}).output;
        return v.substr(0, v.find_last_not_of('\n') + 1);
    };
    EXPECT_EQ(field("Package"), "loadinterposer");
    EXPECT_EQ(field("Version"), configured::version);
    EXPECT_EQ(field("Architecture"), "amd64");
    EXPECT_EQ(field("Depends"), "libc6 (>= " + newest + ")");
    EXPECT_THAT(field("Maintainer"), MatchesRegex(R"(.+ <[^@ ]+@[^@ ]+\.[a-z]+>)"));
    EXPECT_THAT(field("Description"), HasSubstr("\n ")) << "a long description";
}

// Unpacked into a throwaway root, as dpkg would install it: the library in
// the multiarch directory, the documentation where Debian keeps it, and the
// launcher and pkg-config file working from there.
TEST(Packages, DebUnpackedIntoARootWorksFromThere) {
    const std::map<std::string, unsigned> expected = {
        {libdir + "/libloadinterposer.so", 0644},
        {libdir + "/pkgconfig/loadinterposer.pc", 0644},
        {libdir + "/cmake/loadinterposer/loadinterposer-config.cmake", 0644},
        {"usr/bin/loadinterposer-run", 0755},
        {"usr/libexec/loadinterposer/loadinterposer-report", 0755},
        {"usr/share/man/man1/loadinterposer-run.1.gz", 0644},
        {"usr/share/doc/loadinterposer/copyright", 0644},
        {"usr/share/doc/loadinterposer/changelog.gz", 0644},
        {"usr/share/lintian/overrides/loadinterposer", 0644},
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
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto launched = process::run({root / "usr/bin/loadinterposer-run", configured::demo, "libssl.so.3", "launched"});
    EXPECT_EQ(launched.exit_code, 0) << launched.output;
    EXPECT_EQ(keyvalue::value(launched.output, "ssl_global"), "no");
}

}  // namespace
