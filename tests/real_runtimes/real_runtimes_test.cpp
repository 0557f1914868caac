// SPDX-License-Identifier: MIT
// Real programs that load OpenSSL at run time, with and without the
// interposer preloaded.

#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/keyvalue.hpp"
#include "support/node.hpp"
#include "support/placements.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::Gt;

#define SKIP_WITHOUT(tool, name)                                          \
    do {                                                                  \
        if ((tool).empty()) GTEST_SKIP() << name " is not installed here"; \
    } while (false)

// For each object of the process whose file name ends in one of the given
// names, how many of its symbol references the loader bound to which
// object: "libssl.so.3 -> node" = 638 and the like.
std::map<std::string, int> bindings(const std::string& debug_output) {
    const std::regex line(R"(binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol)");
    std::map<std::string, int> counts;
    for (const auto& l : files::lines_of(debug_output)) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        const auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
        ++counts[base(m[1]) + " -> " + base(m[2])];
    }
    return counts;
}

// The Node.js cases need an executable that carries and exports its own
// OpenSSL, as Node's release builds do (Debian's links the system's).
#define NODE_OR_SKIP(name)                        \
    SKIP_IF_DEEP_BINDING_IS_REFUSED();            \
    NODE_WITH_ITS_OWN_OPENSSL_OR_SKIP(name)

int count(const std::map<std::string, int>& counts, const std::string& key) {
    const auto it = counts.find(key);
    return it != counts.end() ? it->second : 0;
}

// Node.js links its own OpenSSL into the executable and exports it. A native
// extension that opens the system's libssl by name then gets a libssl whose
// references to libcrypto, and to libssl's own exported functions, bind to
// the executable's copy first: two OpenSSL builds mixed in one library. With
// the interposer, libssl and libcrypto bind their own.
TEST(RealRuntimes, NodeNativeExtensionGetsTheSystemsOpensslWhole) {
    NODE_OR_SKIP(node);

    const std::string script = "process.dlopen({exports: {}}, process.argv[1])";
    const std::vector<std::string> argv{node, "-e", script, configured::tls_addon};
    const auto plain = process::run(argv, {{"LD_DEBUG", "bindings"}});
    ASSERT_EQ(plain.exit_code, 0) << plain.output.substr(0, 2000);
    const auto mixed = bindings(plain.output);
    const std::string node_name = node.substr(node.rfind('/') + 1);
    EXPECT_THAT(count(mixed, "libssl.so.3 -> " + node_name), Gt(100))
        << "baseline: without the interposer libssl binds the runtime's OpenSSL";
    std::printf("without: libssl.so.3 -> %s: %d, libcrypto.so.3 -> %s: %d\n", node_name.c_str(),
                count(mixed, "libssl.so.3 -> " + node_name), node_name.c_str(),
                count(mixed, "libcrypto.so.3 -> " + node_name));

    const auto isolated = process::run(argv, {{"LD_DEBUG", "bindings"}, {"LD_PRELOAD", configured::interposer}});
    ASSERT_EQ(isolated.exit_code, 0) << isolated.output.substr(0, 2000);
    const auto own = bindings(isolated.output);
    EXPECT_EQ(count(own, "libssl.so.3 -> " + node_name), 0);
    EXPECT_EQ(count(own, "libcrypto.so.3 -> " + node_name), 0);
    EXPECT_THAT(count(own, "libssl.so.3 -> libcrypto.so.3"), Gt(100));
    std::printf("with: libssl.so.3 -> %s: %d, libssl.so.3 -> libcrypto.so.3: %d\n", node_name.c_str(),
                count(own, "libssl.so.3 -> " + node_name), count(own, "libssl.so.3 -> libcrypto.so.3"));
    EXPECT_EQ(keyvalue::value(isolated.output, "opened"), "yes");
    EXPECT_EQ(keyvalue::value(isolated.output, "tls_context"), "created");
}

// The report on the same run turns the verdict into proof: libssl isolated
// with its references bound into its own OpenSSL and none into the
// executable's copy, which the report names; the legacy provider, which
// libcrypto opens itself, binds into that copy.
TEST(RealRuntimes, NodeReportCountsWhereOpensslBound) {
    NODE_OR_SKIP(node);
    const files::temporary_directory dir("node-report");
    const std::string file = (dir.path() / "report.txt").string();
    const std::string launcher = configured::install_prefix + "/" + configured::install_bindir + "/loadinterposer-run";
    const auto r = process::run({launcher, "--report=" + file, "--report-bindings", node, "-e",
                                 "process.dlopen({exports: {}}, process.argv[1]); "
                                 "process.dlopen({exports: {}}, process.argv[2])",
                                 configured::tls_addon, configured::legacy_addon});
    ASSERT_EQ(r.exit_code, 0) << r.output.substr(0, 2000);
    const std::string report = files::bytes(file);
    std::printf("%s", report.c_str());
    EXPECT_THAT(report, testing::ContainsRegex("openssl: \\S+/libssl\\.so\\.3 isolated; opened by \\S+tls_addon\\.node "
                                               "as \"libssl\\.so\\.3\"\n    bindings: [1-9][0-9]* into itself and "
                                               "its own OpenSSL, [0-9]+ into libc, none into another copy\n"))
        << report;
    EXPECT_THAT(report, testing::HasSubstr("  note: " + node + ", early in the global scope, exports "
                                           "OpenSSL's own symbols"))
        << report;
    EXPECT_THAT(report, testing::ContainsRegex("module: \\S+/legacy\\.so \\S+( deep-bound)?; opened from inside the "
                                               "isolated \\S+libcrypto\\.so\\.3 as \"\\S+legacy\\.so\"\n"
                                               "    bindings: [0-9]+ into itself and its own OpenSSL, [0-9]+ into "
                                               "libc, [1-9][0-9]* into " + node))
        << report;
}

// Python's ctypes opens with the mode it is given: a libssl asked for global
// use is kept out of the global scope yet usable through its handle, and a
// plain library still joins the global scope.
TEST(RealRuntimes, PythonCtypesOpensslIsolatedOthersAsAsked) {
    SKIP_WITHOUT(configured::python, "python3");
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const std::string script = R"(import ctypes
ssl = ctypes.CDLL("libssl.so.3", mode=ctypes.RTLD_GLOBAL)
ctypes.CDLL("libm.so.6", mode=ctypes.RTLD_GLOBAL)
everything = ctypes.CDLL(None)
print("ssl_global=" + ("yes" if hasattr(everything, "SSL_CTX_new") else "no"))
print("libm_global=" + ("yes" if hasattr(everything, "cbrt") else "no"))
ssl.TLS_method.restype = ctypes.c_void_p
ssl.SSL_CTX_new.restype = ctypes.c_void_p
ssl.SSL_CTX_new.argtypes = [ctypes.c_void_p]
print("tls_context=" + ("created" if ssl.SSL_CTX_new(ssl.TLS_method()) else "failed"))
)";
    const auto plain = process::run({configured::python, "-c", script});
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_EQ(plain.output, "ssl_global=yes\nlibm_global=yes\ntls_context=created\n");
    const auto isolated = process::run({configured::python, "-c", script}, placement::preloaded(configured::interposer));
    ASSERT_EQ(isolated.exit_code, 0) << isolated.output;
    EXPECT_EQ(isolated.output, "ssl_global=no\nlibm_global=yes\ntls_context=created\n");
}

// The openssl command line links its libraries as needed libraries, so they
// are already global before any dlopen: the interposer changes nothing, down
// to the provider modules libcrypto opens itself.
TEST(RealRuntimes, OpensslCommandLineRunsUnchanged) {
    SKIP_WITHOUT(configured::openssl, "openssl");
    const std::vector<std::vector<std::string>> commands = {
        {configured::openssl, "version", "-a"},
        {configured::openssl, "list", "-providers", "-provider", "default", "-provider", "legacy"},
        {configured::openssl, "dgst", "-sha256", configured::tls_addon},
    };
    for (const auto& argv : commands) {
        const auto plain = process::run(argv);
        const auto with = process::run(argv, placement::preloaded(configured::interposer));
        EXPECT_EQ(with.exit_code, plain.exit_code) << argv[1];
        EXPECT_EQ(with.output, plain.output) << argv[1];
    }
}

}  // namespace
