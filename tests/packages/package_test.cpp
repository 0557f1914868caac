// The .deb and .tar.gz made by Packages.Make: what they carry and how.

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path out = fixture::packages_dir;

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

TEST(Packages, DebAndTarGzCarryTheSameFilesAndTheBuiltLibrary) {
    const fs::path deb = made(".deb");
    const fs::path tgz = made(".tar.gz");
    ASSERT_FALSE(deb.empty());
    ASSERT_FALSE(tgz.empty());

    const auto deb_list = process::run({fixture::dpkg_deb, "-c", deb});
    const auto tgz_list = process::run({fixture::tar, "-tvzf", tgz});
    const auto in_deb = listing(deb_list.output, std::regex(R"(^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+\./usr/?(.*)$)"));
    const auto in_tgz = listing(tgz_list.output, std::regex(R"(^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+[^/]+/(.*)$)"));
    EXPECT_EQ(in_deb, in_tgz) << deb_list.output << tgz_list.output;
    const std::string lib = fixture::install_libdir + "/libloadinterposer.so";
    ASSERT_TRUE(in_deb.count(lib)) << deb_list.output;
    EXPECT_EQ(in_deb.at(lib), "-rw-r--r--");
    for (const auto& [path, mode] : in_deb) {
        if (mode[0] == 'd') {
            EXPECT_EQ(mode, "drwxr-xr-x") << path;
        }
    }

    const files::temporary_directory unpacked("deb");
    const auto unpack = process::run({fixture::dpkg_deb, "-x", deb, unpacked.path()});
    ASSERT_EQ(unpack.exit_code, 0) << unpack.output;
    EXPECT_TRUE(files::bytes(unpacked.path() / "usr" / lib) == files::bytes(fixture::interposer))
        << "the package carries the built file unchanged";

    const auto info = process::run({fixture::dpkg_deb, "-f", deb, "Package", "Version", "Architecture"});
    EXPECT_EQ(info.output, "Package: loadinterposer\nVersion: " + fixture::version + "\nArchitecture: amd64\n");
}

}  // namespace
