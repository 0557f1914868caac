// The installed tree, the packages made from it, the ways of linking the
// installed library into an executable, and the launcher, all used for real.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/readelf.hpp"
#include "support/sanitizer.hpp"

namespace fs = std::filesystem;

namespace {

using testing::HasSubstr;

// Installs the build into a temporary prefix and uses the result as a downstream user would: it
// compares the tree with an exact list, links a consumer through the CMake package and through
// pkg-config, runs the launcher, and unpacks the packages that CPack makes. The fixture installs
// once and its static paths serve all the tests, while the helpers before it run shell scripts and
// read modes and needed lists. The tests put their own output beside the prefix, not inside it, so
// the tree check sees just what was installed, in whatever order they run.
const std::string config = LOADINTERPOSER_CONFIG;
const std::string built_library = LOADINTERPOSER_LIBRARY;

// The script goes through a shell, so paths put into it need quoted(), and tools named without a
// path, such as pkg-config, are looked up in PATH.
process::outcome sh(const std::string& script, const process::environment& env = {}) {
    return process::run({"/bin/sh", "-c", script}, env);
}

// Nothing inside the string is escaped, so it must not hold a single quote itself. Spaces,
// semicolons and dollar signs are kept literally.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// lstat does not follow links, so a symbolic link in the tree reports its own mode and not its
// target's. The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
// one shows up in the comparison. A path that cannot be read gives 0, which matches no expected
// mode.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Needed libraries of an executable, in order.
std::vector<std::string> needed(const fs::path& exe) {
    std::vector<std::string> result;
    // Takes the text between the brackets: in "Shared library: [libc.so.6]" they stand at 16 and
    // 26, so 9 characters from 17 on give libc.so.6. A value without brackets comes back whole,
    // because the start wraps to 0 and the length to npos.
    for (const auto& v : elf::file(LOADINTERPOSER_READELF, exe).dynamic_values("NEEDED"))
        result.push_back(v.substr(v.find('[') + 1, v.find(']') - v.find('[') - 1));
    return result;
}

// The order of needed entries is the order in which the loader searches them, so the interposer's
// dlopen is found before libc's just when it stands first. A list that lacks either name gives
// false.
bool ahead_of_libc(const std::vector<std::string>& list) {
    const auto ours = std::find(list.begin(), list.end(), "libloadinterposer.so");
    const auto libc = std::find(list.begin(), list.end(), "libc.so.6");
    return ours != list.end() && libc != list.end() && ours < libc;
}

// The paths are static because GoogleTest makes a new fixture object for each test, while the
// installed tree is made once for the whole suite. A test that changed something below prefix
// would change it for the tests after it.
class Installed : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char templ[] = "/tmp/loadinterposer-install-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array, and work can be set only after the call.
        ASSERT_NE(mkdtemp(templ), nullptr);
        work = templ;
        prefix = work / "prefix";
        const auto r = sh(quoted(LOADINTERPOSER_CMAKE) + " --install " + quoted(LOADINTERPOSER_BUILD_DIR) +
                          " --config " + config + " --prefix " + quoted(prefix));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        libdir = prefix / LOADINTERPOSER_INSTALL_LIBDIR;
        launcher = prefix / LOADINTERPOSER_INSTALL_BINDIR / "loadinterposer-run";
    }
    static void TearDownTestSuite() { fs::remove_all(work); }

    static inline fs::path work, prefix, libdir, launcher;
};

TEST_F(Installed, LibraryUnderLibdirUnchangedAndReadOnlyForAll) {
    const fs::path lib = libdir / "libloadinterposer.so";
    ASSERT_TRUE(fs::is_regular_file(lib));
    EXPECT_EQ(mode_of(lib), 0644u);
    EXPECT_TRUE(elf::file_bytes(lib) == elf::file_bytes(built_library)) << "install must not rewrite the file";
}

TEST_F(Installed, TreeIsExactlyTheseFilesWithTheseModes) {
    std::map<std::string, unsigned> tree;
    // Directories are listed along with files, so an unexpected empty directory fails the test
    // too.
    for (const auto& e : fs::recursive_directory_iterator(prefix))
        tree[fs::relative(e.path(), prefix).string()] = mode_of(e.path());
    const std::string lib = LOADINTERPOSER_INSTALL_LIBDIR;
    const std::string bin = LOADINTERPOSER_INSTALL_BINDIR;
    std::map<std::string, unsigned> expected = {
        {lib + "/libloadinterposer.so", 0644},
        {lib + "/pkgconfig/loadinterposer.pc", 0644},
        {lib + "/cmake/loadinterposer/loadinterposer-config.cmake", 0644},
        {lib + "/cmake/loadinterposer/loadinterposer-config-version.cmake", 0644},
        {lib + "/cmake/loadinterposer/loadinterposer-targets.cmake", 0644},
        {bin + "/loadinterposer-run", 0755},
    };
    std::string lower = config;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    expected[lib + "/cmake/loadinterposer/loadinterposer-targets-" + lower + ".cmake"] = 0644;
    // Walks from each directory up to the empty path, so lib/cmake/loadinterposer also expects
    // lib/cmake and lib. This ends only for relative install directories.
    for (fs::path p : std::vector<fs::path>{lib + "/pkgconfig", lib + "/cmake/loadinterposer", bin})
        for (; !p.empty(); p = p.parent_path()) expected[p.string()] = 0755;
    EXPECT_EQ(tree, expected);
}

TEST_F(Installed, CMakePackageLinksItAheadOfLibcAndItIsActive) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const fs::path build = work / "consumer-cmake";
    // Configuring and building are joined with &&, so the one exit status covers both. The prefix
    // path leads CMake's package search to the fresh install, and the compiler and make program
    // are passed on so that the consumer is built with the configured tools.
    const auto configure = sh(quoted(LOADINTERPOSER_CMAKE) + " -S " + quoted(LOADINTERPOSER_CONSUMER_SOURCE) +
                              " -B " + quoted(build) + " -G Ninja -DCMAKE_BUILD_TYPE=Release" +
                              " -DCMAKE_MAKE_PROGRAM=" + quoted(LOADINTERPOSER_MAKE_PROGRAM) +
                              " -DCMAKE_C_COMPILER=" + quoted(LOADINTERPOSER_C_COMPILER) +
                              " -DCMAKE_PREFIX_PATH=" + quoted(prefix) + " && " +
                              quoted(LOADINTERPOSER_CMAKE) + " --build " + quoted(build));
    ASSERT_EQ(configure.exit_code, 0) << configure.output;
    const fs::path exe = build / "consumer";
    const auto list = needed(exe);
    EXPECT_TRUE(ahead_of_libc(list)) << testing::PrintToString(list);
    // The prefix is not among the loader's default directories, so the library path is what lets
    // the executable find the interposer it needs.
    const auto r = process::run({exe}, {{"LD_LIBRARY_PATH", libdir}});
    EXPECT_EQ(r.output, "ssl_global=no\n");
}

TEST_F(Installed, PkgConfigLinksItAheadOfLibcAndItIsActive) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const fs::path exe = work / "consumer-pkgconfig";
    // The substitution is left unquoted so that the shell splits pkg-config's output into separate
    // flags. PKG_CONFIG_PATH is set for the shell and thereby reaches the pkg-config it starts.
    const auto build = sh(quoted(LOADINTERPOSER_C_COMPILER) + " -o " + quoted(exe) + " " +
                              quoted(std::string(LOADINTERPOSER_CONSUMER_SOURCE) + "/consumer.c") +
                              " $(pkg-config --libs loadinterposer) -ldl",
                          {{"PKG_CONFIG_PATH", libdir / "pkgconfig"}});
    ASSERT_EQ(build.exit_code, 0) << build.output;
    const auto list = needed(exe);
    EXPECT_TRUE(ahead_of_libc(list)) << testing::PrintToString(list);
    const auto r = process::run({exe}, {{"LD_LIBRARY_PATH", libdir}});
    EXPECT_EQ(r.output, "ssl_global=no\n");
}

TEST_F(Installed, PkgConfigReportsTheProjectVersion) {
    const auto r = sh("pkg-config --modversion loadinterposer", {{"PKG_CONFIG_PATH", libdir / "pkgconfig"}});
    EXPECT_EQ(r.output, std::string(LOADINTERPOSER_VERSION) + "\n");
}

// --- The launcher ------------------------------------------------------------

TEST_F(Installed, LauncherPutsTheLibraryFirstAndKeepsWhatWasThere) {
    const std::string lib = fs::canonical(libdir / "libloadinterposer.so");
    const std::string other = LOADINTERPOSER_RECORDER;
    struct row {
        const char* what;
        process::environment env;
        std::string expected;
    };
    // Each row gives the LD_PRELOAD before the launcher and the one the command must see. The
    // library is added in front only when it is absent, so starting one launcher from another does
    // not grow the list.
    const row rows[] = {
        {"empty", {}, lib},
        {"one entry kept after it", {{"LD_PRELOAD", other}}, lib + ":" + other},
        {"already first: not added twice", {{"LD_PRELOAD", lib + ":" + other}}, lib + ":" + other},
        {"already later: left where it is", {{"LD_PRELOAD", other + " " + lib}}, other + " " + lib},
    };
    for (const row& r : rows) {
        const auto out = process::run({launcher, "/bin/sh", "-c", "printf '%s' \"$LD_PRELOAD\""}, r.env);
        EXPECT_EQ(out.exit_code, 0) << r.what << ": " << out.output;
        EXPECT_EQ(out.output, r.expected) << r.what;
    }
}

TEST_F(Installed, LauncherExecsTheCommandWithItsExitStatus) {
    EXPECT_EQ(process::run({launcher, "/bin/sh", "-c", "exit 7"}).exit_code, 7);
    EXPECT_EQ(process::run({launcher, "--", "/bin/sh", "-c", "exit 3"}).exit_code, 3);
    // Replaced by the command, not its parent: the command's parent is us.
    const auto parent = process::run({launcher, "/bin/sh", "-c", "echo $PPID"});
    // The shell prints its parent's pid. It equals the test's own only if the launcher turned into
    // the shell by exec and did not wait for it as a child.
    EXPECT_EQ(parent.output, std::to_string(getpid()) + "\n");
    EXPECT_EQ(process::run({launcher, "/nonexistent/command"}).exit_code, 127);
}

TEST_F(Installed, LauncherMakesTheInterposerActive) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto r = process::run({launcher, LOADINTERPOSER_DEMO, "libssl.so.3", "launched"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("SSL_CTX_new in global scope:  no"));
}

TEST_F(Installed, LauncherExplainsItselfAndRefusesBadUse) {
    const auto help = process::run({launcher, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.output, HasSubstr("Usage: loadinterposer-run [--] COMMAND [ARGS...]"));
    EXPECT_THAT(help.output, HasSubstr("LD_PRELOAD"));
    // A missing command and an unknown option are both refused with status 2, before anything is
    // started.
    EXPECT_EQ(process::run({launcher}).exit_code, 2);
    EXPECT_EQ(process::run({launcher, "--bogus"}).exit_code, 2);
    EXPECT_EQ(process::run({launcher, "--version"}).output,
              std::string("loadinterposer-run ") + LOADINTERPOSER_VERSION + "\n");
}

// --- Packages ------------------------------------------------------------------

// mode letters and path of each entry of a package listing, paths relative to
// the install prefix.
std::map<std::string, std::string> listing(const std::string& text, const std::regex& row) {
    // The row pattern must match a whole line, with the mode in its first group and the path in
    // its second; other lines are passed over. An empty path is the top directory itself and is
    // left out. The trailing slash of directories is removed, so "drwxr-xr-x ... ./usr/lib/"
    // becomes lib with mode drwxr-xr-x, and both kinds of archive yield the same keys.
    std::map<std::string, std::string> entries;
    for (const auto& line : elf::lines_of(text)) {
        std::smatch m;
        if (std::regex_match(line, m, row) && !std::string(m[2]).empty()) {
            std::string path = m[2];
            if (path.back() == '/') path.pop_back();
            entries[path] = m[1];
        }
    }
    return entries;
}

TEST_F(Installed, DebAndTarGzCarryTheSameFilesAndTheBuiltLibrary) {
    const fs::path out = work / "packages";
    // The generator list needs its quotes, as the shell would otherwise end the command at the
    // semicolon.
    const auto made = sh(quoted(LOADINTERPOSER_CPACK) + " -G 'DEB;TGZ' -C " + config + " --config " +
                         quoted(std::string(LOADINTERPOSER_BUILD_DIR) + "/CPackConfig.cmake") + " -B " +
                         quoted(out));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    fs::path deb, tgz;
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().extension() == ".deb") deb = e.path();
        // extension() of a .tar.gz name is only ".gz", hence the test on the end of the whole
        // name.
        if (e.path().string().ends_with(".tar.gz")) tgz = e.path();
    }
    ASSERT_FALSE(deb.empty()) << made.output;
    ASSERT_FALSE(tgz.empty()) << made.output;

    const auto deb_list = sh("dpkg-deb -c " + quoted(deb));
    const auto tgz_list = sh("tar -tvzf " + quoted(tgz));
    // The two archives root their files differently: the Debian package under ./usr, the tarball
    // under one top directory whose name does not matter. Each pattern strips its own root, which
    // makes the maps comparable.
    const auto in_deb = listing(deb_list.output, std::regex(R"(^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+\./usr/?(.*)$)"));
    const auto in_tgz = listing(tgz_list.output, std::regex(R"(^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+[^/]+/(.*)$)"));
    EXPECT_EQ(in_deb, in_tgz) << deb_list.output << tgz_list.output;
    const std::string lib = std::string(LOADINTERPOSER_INSTALL_LIBDIR) + "/libloadinterposer.so";
    // This has to be an ASSERT, since at() below throws when the entry is absent.
    ASSERT_TRUE(in_deb.count(lib)) << deb_list.output;
    EXPECT_EQ(in_deb.at(lib), "-rw-r--r--");
    for (const auto& [path, mode] : in_deb) {
        if (mode[0] == 'd') {
            EXPECT_EQ(mode, "drwxr-xr-x") << path;
        }
    }

    const auto unpack = sh("mkdir -p " + quoted(out / "deb") + " && dpkg-deb -x " + quoted(deb) + " " +
                           quoted(out / "deb"));
    ASSERT_EQ(unpack.exit_code, 0) << unpack.output;
    // lib is a relative path, so it is appended to the unpacked usr directory; an absolute one
    // would replace everything before it.
    EXPECT_TRUE(elf::file_bytes(out / "deb/usr" / lib) == elf::file_bytes(built_library))
        << "the package carries the built file unchanged";

    const auto info = sh("dpkg-deb -f " + quoted(deb) + " Package Version Architecture");
    // The architecture is fixed in the expected text, so this holds for amd64 builds only.
    EXPECT_EQ(info.output, std::string("Package: loadinterposer\nVersion: ") + LOADINTERPOSER_VERSION +
                               "\nArchitecture: amd64\n");
}

}  // namespace
