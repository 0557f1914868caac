// SPDX-License-Identifier: MIT
// Real processes for each way a report could vouch for what the loader did
// not do, run through the installed launcher with the JSON report, and the
// same commands under the loader's own diagnostics: the report's findings
// are held against the loader's lines, not against the report's parser.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "configured.hpp"
#include "json_schema.hpp"
#include "launched.hpp"
#include "support/files.hpp"
#include "support/node.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Every diagnostics file of the command run with the interposer preloaded
// (or not), concatenated.
std::string loader_lines(const std::vector<std::string>& command, bool preload, process::environment env = {}) {
    const files::temporary_directory dir("loader");
    env.emplace_back("LD_DEBUG", "files,scopes,bindings");
    env.emplace_back("LD_DEBUG_OUTPUT", (dir.path() / "trace").string());
    if (preload) env.emplace_back("LD_PRELOAD", configured::interposer);
    (void)process::run(command, env);
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir.path())) all += files::bytes(entry.path());
    return all;
}

// How many binding lines go from an object whose path ends in FROM, in
// namespace NS, to one whose path ends in TO.
int bound(const std::string& lines, const std::string& from, const std::string& to, int ns = 0) {
    int n = 0;
    const std::regex line("binding file (\\S*) \\[" + std::to_string(ns) + "\\] to (\\S*) \\[[0-9]+\\]: ");
    for (const auto& l : files::lines_of(lines)) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        const std::string a = m[1], b = m[2];
        if (a.size() >= from.size() && a.compare(a.size() - from.size(), from.size(), from) == 0 && b.size() >= to.size() &&
            b.compare(b.size() - to.size(), to.size(), to) == 0)
            ++n;
    }
    return n;
}

struct reported {
    json doc;
    std::string text;
    int exit_code;
};

reported report_of(const std::vector<std::string>& options, const std::vector<std::string>& command,
                   const process::environment& env = {}) {
    std::vector<std::string> o{"--report-format=json"};
    o.insert(o.end(), options.begin(), options.end());
    const auto r = launched::with_report(o, command, env);
    EXPECT_EQ(json_schema::problems(r.report), "") << r.report;
    return {json::parse(r.report), r.report, r.run.exit_code};
}

// The libraries of every process, flattened.
std::vector<json> libraries_of(const json& doc) {
    std::vector<json> all;
    for (const auto& p : doc["processes"])
        for (const auto& im : p["images"])
            for (const auto& l : im["libraries"]) all.push_back(l);
    return all;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// dlmopen: namespace 0's libssl, needed by a plug-in, is not deep-bound;
// the one in a namespace of its own is apart. Neither hides the other.
TEST(ReportCases, EachNamespaceHasItsOwnObjects) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const std::vector<std::string> command{configured::namespaces_host, configured::needs_ssl_plugin};
    const std::string lines = loader_lines(command, true);
    ASSERT_THAT(lines, testing::ContainsRegex("object=\\S+libssl\\.so\\.3 \\[1\\]")) << "no second namespace";
    const auto r = report_of({"--report-bindings"}, command);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    std::map<long, std::string> ssl_state;
    for (const auto& l : libraries_of(r.doc))
        if (ends_with(l["path"], "libssl.so.3")) ssl_state[l["namespace"].get<long>()] = l["state"];
    EXPECT_EQ(ssl_state[0], "not deep-bound") << r.text;
    EXPECT_EQ(ssl_state[1], "isolated") << r.text;
    EXPECT_EQ(r.doc["verdict"], "not isolated") << r.text;
    // Its references, counted per namespace as the loader bound them.
    for (const auto& l : libraries_of(r.doc)) {
        if (!ends_with(l["path"], "libssl.so.3")) continue;
        const int ns = l["namespace"];
        EXPECT_EQ(l["bindings"]["own"].get<int>(),
                  bound(lines, "libssl.so.3", "libssl.so.3", ns) + bound(lines, "libssl.so.3", "libcrypto.so.3", ns))
            << "namespace " << ns;
    }
}

// Fork, then the parent execs: the child is still Python, with the libssl
// it loaded itself, and is judged against Python's scope.
TEST(ReportCases, AForkedChildIsItsOwnProgramWhenItsParentExecs) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const std::vector<std::string> command{
        configured::python, "-c",
        "import os, time, sys\n"
        "if os.fork() == 0:\n"
        "    time.sleep(0.3)\n"
        "    import ctypes; ctypes.CDLL('libssl.so.3')\n"
        "    maps = open('/proc/self/maps').read()\n"
        "    sys.stdout.write('child_has_libssl=%s\\n' % ('libssl.so.3' in maps)); sys.stdout.flush()\n"
        "    os._exit(0)\n"
        "os.execv('/bin/sleep', ['sleep', '0.6'])\n"};
    const auto r = report_of({}, command);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    bool child_seen = false;
    for (const auto& p : r.doc["processes"]) {
        if (!p["forked"].get<bool>()) continue;
        ASSERT_EQ(p["images"].size(), 1u) << r.text;
        EXPECT_TRUE(ends_with(p["images"][0]["program"], "python3")) << r.text;
        for (const auto& l : p["images"][0]["libraries"])
            if (ends_with(l["path"], "libssl.so.3")) child_seen = l["state"] == "isolated";
    }
    EXPECT_TRUE(child_seen) << r.text;
    // The command's own process is one process: Python, then sleep.
    ASSERT_FALSE(r.doc["processes"].empty());
    const auto& first = r.doc["processes"][0];
    ASSERT_EQ(first["images"].size(), 2u) << r.text;
    EXPECT_TRUE(ends_with(first["images"][1]["program"], "sleep")) << r.text;
}

// A command started by its bare name: the loader names the main program so,
// and the references libssl binds into it are still counted, as the loader
// counts them.
TEST(ReportCases, TheMainProgramIsFoundWhateverNameItWasStartedBy) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    NODE_WITH_ITS_OWN_OPENSSL_OR_SKIP(node);
    // Found by its bare name through PATH, as a user starts it.
    const char* path = std::getenv("PATH");
    const process::environment env{
        {"PATH", fs::path(node).parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    const std::vector<std::string> command{"/usr/bin/env", "node", "-e",
                                           "process.dlopen({exports: {}}, process.argv[1])", configured::tls_addon};
    const std::string lines = loader_lines(command, false, env);
    const int into_node = bound(lines, "libssl.so.3", "node");
    ASSERT_GT(into_node, 100) << "baseline: without the interposer libssl binds node's own OpenSSL";
    const auto r = report_of({"--no-preload", "--report-bindings"}, command, env);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    int reported_into_node = -1;
    for (const auto& l : libraries_of(r.doc))
        if (ends_with(l["path"], "libssl.so.3") && l["bindings"].is_object())
            reported_into_node = l["bindings"]["other_copies"].value("node", 0);
    EXPECT_EQ(reported_into_node, into_node) << r.text;
    EXPECT_EQ(r.doc["verdict"], "clash") << r.text;
}

// OpenSSL's legacy provider, opened by an isolated libcrypto inside node,
// binds node's copy: the run is a clash, whatever libssl did.
TEST(ReportCases, AModuleThatBindsAnotherCopyIsAClash) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    NODE_WITH_ITS_OWN_OPENSSL_OR_SKIP(node);
    const std::vector<std::string> command{node, "-e", "process.dlopen({exports: {}}, process.argv[1])",
                                           configured::legacy_addon};
    const std::string lines = loader_lines(command, true);
    const int into_node = bound(lines, "legacy.so", node);
    if (into_node == 0) GTEST_SKIP() << "the legacy provider binds nothing into this node";
    const auto r = report_of({"--report-bindings"}, command);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    int reported = -1;
    for (const auto& l : libraries_of(r.doc))
        if (ends_with(l["path"], "legacy.so")) reported = l["bindings"]["other_copies"].value(node, 0);
    EXPECT_EQ(reported, into_node) << r.text;
    EXPECT_EQ(r.doc["verdict"], "clash") << r.text;
    const auto gated = launched::with_report({"--require-no-clash"}, command);
    EXPECT_EQ(gated.run.exit_code, 124);
}

// libssl opened under /usr/lib finds its libcrypto under /lib, the same
// file: its own, not another copy.
TEST(ReportCases, TheSameFileUnderTwoDirectoriesIsOneObject) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const std::string usr_ssl = "/usr/lib/" + configured::multiarch + "/libssl.so.3";
    if (!fs::exists(usr_ssl) || !fs::exists("/lib/" + configured::multiarch + "/libcrypto.so.3"))
        GTEST_SKIP() << "no libssl under /usr/lib and libcrypto under /lib here";
    const std::vector<std::string> command{configured::python, "-c",
                                           "import ctypes, sys; ctypes.CDLL(sys.argv[1])", usr_ssl};
    const std::string lines = loader_lines(command, true);
    const auto r = report_of({"--report-bindings"}, command);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    bool found = false;
    for (const auto& l : libraries_of(r.doc)) {
        if (l["path"] != usr_ssl) continue;
        found = true;
        EXPECT_TRUE(l["bindings"]["other_copies"].empty()) << r.text;
        EXPECT_EQ(l["bindings"]["own"].get<int>(),
                  bound(lines, "libssl.so.3", "libssl.so.3") + bound(lines, "libssl.so.3", "libcrypto.so.3"));
    }
    EXPECT_TRUE(found) << r.text;
    EXPECT_EQ(r.doc["verdict"], "isolated") << r.text;
}

// A line feed in a library's directory breaks the loader's line: the
// report cannot read it for sure, and says unknown rather than inventing a
// process.
TEST(ReportCases, ALineFeedInAPathMakesItsProcessUnknown) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const files::temporary_directory dir("newline");
    const fs::path odd = dir.path() / "new\nline";
    fs::create_directories(odd);
    fs::copy_file(fs::canonical(configured::tls_backend_link), odd / "libssl.so.3");
    const std::vector<std::string> command{configured::isolation_host, "openssl", (odd / "libssl.so.3").string()};
    const std::string lines = loader_lines(command, true);
    ASSERT_THAT(lines, testing::ContainsRegex("\nline/libssl\\.so\\.3")) << "the loader wrote the path whole";
    const auto r = report_of({}, command);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    EXPECT_EQ(r.doc["verdict"], "unknown") << r.text;
    EXPECT_EQ(r.doc["processes_seen"], 1) << r.text;
    EXPECT_THAT(r.text, testing::HasSubstr("\"reason\":\"ambiguous_line\""));
    EXPECT_EQ(launched::with_report({"--require-isolated"}, command).run.exit_code, 124);
}

// An exec chain is one process with its programs in order, and is counted once.
TEST(ReportCases, AnExecChainIsOneProcess) {
    const std::vector<std::string> command{"/bin/sh", "-c", "exec /usr/bin/env /bin/true"};
    const auto r = report_of({}, command);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    EXPECT_EQ(r.doc["processes_seen"], 1) << r.text;
    ASSERT_EQ(r.doc["processes"].size(), 1u) << r.text;
    std::vector<std::string> programs;
    for (const auto& im : r.doc["processes"][0]["images"]) programs.push_back(fs::path(im["program"].get<std::string>()).filename());
    EXPECT_EQ(programs, (std::vector<std::string>{"sh", "env", "true"})) << r.text;
}

// A daemon that closes every descriptor closes the loader's too: what it
// loads from then on the loader writes nowhere, so the report cannot vouch
// for it, though its diagnostics read as whole.
TEST(ReportCases, AProcessThatClosedItsDiagnosticsIsUnknown) {
    const std::vector<std::string> command{
        configured::python, "-c",
        "import os, sys, time\n"
        "os.closerange(3, 1024)\n"
        "import _ssl\n"
        "sys.stdout.write('mapped=%s\\n' % ('libssl.so' in open('/proc/self/maps').read())); sys.stdout.flush()\n"
        "time.sleep(1)\n"};
    const files::temporary_directory dir("closed");
    const std::string trace = (dir.path() / "trace").string();
    const auto plain = process::run(command, {{"LD_DEBUG", "files,scopes"}, {"LD_DEBUG_OUTPUT", trace}});
    ASSERT_THAT(plain.output, testing::HasSubstr("mapped=True")) << plain.output;
    std::string lines;
    for (const auto& entry : fs::directory_iterator(dir.path())) lines += files::bytes(entry.path());
    ASSERT_THAT(lines, testing::Not(testing::HasSubstr("libssl.so"))) << "the loader wrote its lines after all";
    const auto r = report_of({}, command);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    EXPECT_EQ(r.doc["verdict"], "unknown") << r.text;
    EXPECT_THAT(r.text, testing::HasSubstr("\"reason\":\"cut_short\"")) << r.text;
    EXPECT_EQ(launched::with_report({"--require-no-clash"}, command).run.exit_code, 124);

    // A subprocess closes every descriptor but the three before it execs;
    // with bindings its lazy bindings went into its parent's file first. It
    // writes into a file of its own from then on: nothing is lost.
    const std::vector<std::string> spawning{configured::python, "-c",
                                            "import subprocess; subprocess.run(['/bin/sleep', '1'], close_fds=True)"};
    const auto spawned = report_of({"--report-bindings"}, spawning);
    ASSERT_EQ(spawned.exit_code, 0) << spawned.text;
    EXPECT_EQ(spawned.doc["verdict"], "no openssl") << spawned.text;
}

}  // namespace
