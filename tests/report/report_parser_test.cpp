// SPDX-License-Identifier: MIT
// The report's parser as a unit: recorded loader transcripts of glibc 2.31,
// 2.36 and 2.41, and small transcripts written for the cases that real runs
// show only now and then (a fork race, spaces in paths, huge lines, hostile
// bytes), each with the findings it must give.

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "report.hpp"
#include "support/files.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;

// Loader lines as process PID writes them.
std::string transcript(long pid, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += "    " + std::to_string(pid) + ":\t" + l + "\n";
    return text;
}

// A process that starts with the interposer ahead of libc, in the loader's
// format, with PROGRAM and the objects it starts with.
std::vector<std::string> start(const std::string& program, const std::vector<std::string>& at_start) {
    std::vector<std::string> lines;
    for (const auto& o : at_start) {
        lines.push_back("file=" + o + " [0];  needed by " + program + " [0]");
        lines.push_back("file=" + o + " [0];  generating link map");
    }
    lines.push_back("Initial object scopes");
    std::string scope = program;
    for (const auto& o : at_start) scope += " " + o;
    lines.push_back("object=" + program + " [0]");
    lines.push_back(" scope 0: " + scope);
    for (const auto& o : at_start) {
        lines.push_back("object=" + o + " [0]");
        lines.push_back(" scope 0: " + scope);
    }
    lines.push_back("initialize program: " + program);
    lines.push_back("transferring control: " + program);
    return lines;
}

const std::string interposer = "/opt/li/libloadinterposer.so";
const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";

// dlopen(NAME) by BY of PATH, which needs NEEDS, with the scope the loader
// lists for PATH first.
std::vector<std::string> opened(const std::string& name, const std::string& by, const std::string& path,
                                const std::string& first_scope, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> lines{"file=" + name + " [0];  dynamically loaded by " + by + " [0]",
                                   "file=" + name + " [0];  generating link map", "object=" + path + " [0]",
                                   " scope 0: " + first_scope};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string report_of(const std::vector<std::pair<long, std::string>>& files, report::outcome end = {4242, 0, 0}) {
    report::run r(end, true);
    for (const auto& [pid, text] : files) r.add_file(text, pid);
    return r.text();
}

struct row {
    std::string what;
    std::vector<std::pair<long, std::string>> files;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

std::string recorded(const std::string& release) {
    return files::bytes(std::filesystem::path(configured::source_dir) / "tests/report/transcripts" /
                        ("glibc-" + release + ".txt"));
}

const std::string host = "/srv/host";
const std::string ssl = "/usr/lib/libssl.so.3";
const std::string crypto = "/usr/lib/libcrypto.so.3";

std::vector<row> rows() {
    const auto base = start(host, {interposer, libc});
    std::vector<row> r;
    for (const std::string release : {"2.31", "2.36", "2.41"}) {
        const std::string libssl = release == "2.31" ? "libssl.so.1.1" : "libssl.so.3";
        r.push_back({"recorded under glibc " + release,
                     {{4242, recorded(release)}},
                     {"  interposer: active\n", "/" + libssl + " isolated; opened by ", " isolated; needed by ",
                      "summary: 1 process seen, 1 with OpenSSL, 1 of them isolated\n"},
                     {" global;", "not deep-bound"}});
    }
    r.push_back({"isolated by name",
                 {{4242, transcript(4242, base + opened("libssl.so.3", host, ssl, ssl + " " + crypto + " " + libc))}},
                 {"openssl: " + ssl + " isolated; opened by /srv/host as \"libssl.so.3\"\n"},
                 {"hint:"}});
    // The host asks RTLD_DEEPBIND|RTLD_GLOBAL itself: deep-bound, but global.
    r.push_back({"deep-bound and added to the global scope",
                 {{4242, transcript(4242, base + opened("libssl.so.3", host, ssl, ssl + " " + libc,
                                                        {"add " + ssl + " [0] to global scope"}))}},
                 {"openssl: " + ssl + " global; opened by "},
                 {ssl + " isolated;"}});
    // Needed by a plug-in opened locally: not in the global scope, but the
    // global scope is searched first.
    r.push_back({"not deep-bound",
                 {{4242, transcript(4242, base + opened("/srv/plugin.so", host, "/srv/plugin.so",
                                                        host + " " + interposer + " " + libc) +
                                              std::vector<std::string>{
                                                  "file=libssl.so.3 [0];  needed by /srv/plugin.so [0]",
                                                  "file=libssl.so.3 [0];  generating link map",
                                                  "object=" + ssl + " [0]",
                                                  " scope 0: " + host + " " + interposer + " " + libc,
                                                  " scope 1: /srv/plugin.so " + ssl})}},
                 {"openssl: " + ssl + " not deep-bound; needed by /srv/plugin.so\n",
                  "    hint: open libssl.so.3 by its name before /srv/plugin.so"},
                 {" global;"}});
    // The interposer opened with dlopen after start-up never sees the calls.
    r.push_back({"interposer loaded late",
                 {{4242, transcript(4242, start(host, {libc}) +
                                              opened(interposer, host, interposer, interposer + " " + libc) +
                                              opened("libssl.so.3", host, ssl, host + " " + libc))}},
                 {"  interposer: inactive (loaded with dlopen after start-up"},
                 {"interposer: active"}});
    // What an isolated libcrypto opens itself is a module, not OpenSSL.
    r.push_back({"provider module",
                 {{4242, transcript(4242, base + opened("libcrypto.so.3", host, crypto, crypto + " " + libc) +
                                              opened("/usr/lib/ossl-modules/legacy.so", crypto,
                                                     "/usr/lib/ossl-modules/legacy.so",
                                                     host + " " + interposer + " " + libc))}},
                 {"  module: /usr/lib/ossl-modules/legacy.so not deep-bound; opened from inside the isolated " +
                  crypto},
                 {"openssl: /usr/lib/ossl-modules/legacy.so"}});
    // A forked child (lines of another pid in the parent's file) that loads
    // nothing itself is its parent's copy; one that loads libssl has only
    // that, by its own route, not what its parent loaded after the fork.
    const std::string ctypes = "/usr/lib/python3/_ctypes.so";
    r.push_back({"forked children",
                 {{4242, transcript(4242, base) + transcript(4243, {"", "calling fini: " + host}) +
                             transcript(4242, opened("/usr/lib/python3/_ssl.so", host, "/usr/lib/python3/_ssl.so",
                                                     host + " " + interposer + " " + libc) +
                                                  std::vector<std::string>{
                                                      "file=libssl.so.3 [0];  needed by /usr/lib/python3/_ssl.so [0]",
                                                      "file=libssl.so.3 [0];  generating link map",
                                                      "object=" + ssl + " [0]",
                                                      " scope 0: " + host + " " + interposer + " " + libc}) +
                             transcript(4244, opened(ctypes, host, ctypes, host + " " + interposer + " " + libc) +
                                                  opened("libssl.so.3", ctypes, ssl, ssl + " " + libc))}},
                 {"process 4244 (forked from 4242): /srv/host\n  interposer: active\n  openssl: " + ssl +
                      " isolated; opened by " + ctypes + " as \"libssl.so.3\"\n",
                  "summary: 2 processes seen"},
                 {"process 4243", "needed by /usr/lib/python3/_ssl.so\n  openssl: " + ssl + " isolated"}});
    // Paths with spaces: scope entries are told apart by the paths already named.
    const std::string spaced_host = "/srv/my app/host", spaced_ssl = "/srv/my app/lib/libssl.so.3";
    r.push_back({"spaces in paths",
                 {{4242, transcript(4242, start(spaced_host, {interposer, libc}) +
                                              opened(spaced_ssl, spaced_host, spaced_ssl, spaced_ssl + " " + libc))}},
                 {"openssl: " + spaced_ssl + " isolated; opened by " + spaced_host},
                 {" global;"}});
    // Two processes of the same program with the same findings: one block.
    const std::string same = transcript(7001, base + opened("libssl.so.3", host, ssl, ssl + " " + libc));
    std::string other = same;
    for (std::size_t at; (at = other.find("7001")) != std::string::npos;) other.replace(at, 4, "7002");
    r.push_back({"alike processes shown once",
                 {{7001, same}, {7002, other}},
                 {"2 processes 7001 7002: /srv/host\n", "summary: 2 processes seen, 2 with OpenSSL, 2 of them isolated"},
                 {"process 7001"}});
    // An earlier definition of dlopen that hands on, as a sanitizer's does.
    r.push_back({"earlier dlopen that hands on",
                 {{4242, transcript(4242, start(host, {configured::wrapping_dlopen, interposer, libc}) +
                                              opened("libssl.so.3", host, ssl, ssl + " " + libc))}},
                 {"  interposer: active (through " + configured::wrapping_dlopen +
                  ", which defines dlopen first and hands calls on"},
                 {"inactive"}});
    // A definition after the interposer, as a sanitizer runtime preloaded
    // after it: the interposer hands on to it.
    r.push_back({"later dlopen the interposer hands on to",
                 {{4242, transcript(4242, start(host, {interposer, configured::wrapping_dlopen, libc}) +
                                              opened("libssl.so.3", host, ssl, ssl + " " + libc))}},
                 {"  interposer: active; it hands calls on to " + configured::wrapping_dlopen + ", the next definition\n"},
                 {"inactive"}});
    // Another copy of OpenSSL exported from the global scope is named.
    r.push_back({"OpenSSL exported from the global scope",
                 {{4242, transcript(4242, start(host, {configured::openssl_exporter, interposer, libc}) +
                                              opened("libssl.so.3", host, ssl, host + " " + libc))}},
                 {"  note: " + configured::openssl_exporter +
                  ", early in the global scope, exports OpenSSL's own symbols (OPENSSL_init_crypto)"},
                 {}});
    // The loader's binding lines, counted per target.
    r.push_back({"bindings",
                 {{4242, transcript(4242, base + opened("libssl.so.3", host, ssl, ssl + " " + crypto + " " + libc) +
                                              std::vector<std::string>{
                                                  "binding file " + ssl + " [0] to " + crypto +
                                                      " [0]: normal symbol `EVP_MD_fetch' [OPENSSL_3.0.0]",
                                                  "binding file " + ssl + " [0] to " + libc +
                                                      " [0]: normal symbol `memcpy' [GLIBC_2.14]",
                                                  "binding file " + ssl + " [0] to " + configured::openssl_exporter +
                                                      " [0]: normal symbol `OPENSSL_init_crypto'"})}},
                 {"    bindings: 1 into itself and its own OpenSSL, 1 into libc, 1 into " +
                  configured::openssl_exporter + "\n"},
                 {}});
    return r;
}

TEST(ReportParser, EachTranscriptGivesItsFindings) {
    for (const auto& r : rows()) {
        const std::string text = report_of(r.files);
        for (const auto& p : r.present) EXPECT_THAT(text, HasSubstr(p)) << r.what << "\n" << text;
        for (const auto& a : r.absent) EXPECT_THAT(text, Not(HasSubstr(a))) << r.what << "\n" << text;
    }
}

// A program linked with 400 libraries with long paths: scope lines of tens
// of kilobytes, parsed without recursion and in full.
TEST(ReportParser, HugeScopeLinesAreReadWhole) {
    std::vector<std::string> libraries;
    for (int i = 0; i < 400; ++i)
        libraries.push_back("/opt/a-large-application/with/a/deep/tree/of/libraries/lib" + std::string(40, 'x') +
                            std::to_string(i) + ".so");
    libraries.push_back(interposer);
    libraries.push_back(libc);
    const auto text = report_of({{4242, transcript(4242, start(host, libraries) +
                                                           opened("libssl.so.3", host, ssl, ssl + " " + libc))}});
    EXPECT_THAT(text, HasSubstr("  interposer: active\n")) << text.substr(0, 2000);
    EXPECT_THAT(text, HasSubstr(ssl + " isolated;"));
}

// Bytes that are not the loader's: no crash, no hang, and a report all the same.
TEST(ReportParser, HostileInputIsPassedOver) {
    const std::vector<std::string> inputs{
        "",
        "99999999999999999999: file=libssl.so.3 [0];  dynamically loaded by x [0]\n",
        "-5: object=x [0]\n 4242: scope 0:\n",
        "4242:\tfile=\n4242:\tfile=a [0];\n4242:\tfile=a [x];  needed by [0]\n4242:\tobject= [0]\n",
        "4242:\tadd  to global scope\n4242:\tbinding file  to : \n4242:\t scope 0: \n",
        std::string("4242:\tfile=lib\0ssl.so [0];  generating link map\n", 48) + std::string(1 << 16, '\xff'),
        "4242:\tInitial object scopes\n4242:\tobject=/x [0]\n4242:\t scope 0: " + std::string(100000, ' ') + "\n",
        "4242:\tfile=libssl.so.3 [0];  dynamically loaded by /x [0]",  // cut short
    };
    for (const auto& input : inputs) {
        report::run r({4242, 0, 0}, true);
        r.add_file(input, 4242);
        EXPECT_THAT(r.text(), HasSubstr("loadinterposer report: "));
        EXPECT_THAT(r.json(), HasSubstr("\"processes\":["));
    }
}

// Paths of objects are read as ELF files: one that is a FIFO, a device or a
// directory is not waited on or read, only passed over.
TEST(ReportParser, ObjectsThatAreNoFilesAreNotWaitedOn) {
    const files::temporary_directory dir("fifo-object");
    const std::string fifo = (dir.path() / "libssl.so.3").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& odd : {fifo, std::string("/dev/zero"), dir.path().string()}) {
        const auto text = report_of({{4242, transcript(4242, start(host, {odd, interposer, libc}) +
                                                               opened("libssl.so.3", host, ssl, ssl + " " + libc))}});
        EXPECT_THAT(text, HasSubstr("  interposer: active\n")) << odd;
    }
}

TEST(ReportParser, ProcessIdsOnlyInRange) {
    EXPECT_EQ(report::parse_pid("4242"), 4242);
    for (const char* bad : {"", "0", "-1", "+1", "2147483648", "99999999999999999999", "12a", " 1"})
        EXPECT_FALSE(report::parse_pid(bad).has_value()) << bad;
}

// The JSON document says what the text says, and stays valid for any path bytes.
TEST(ReportParser, JsonCarriesTheFindings) {
    report::run r({4242, 3, 0}, false);
    r.add_file(transcript(4242, start(host, {interposer, libc}) +
                                    opened("libssl.so.3", host, "/srv/\xff\"odd\"/libssl.so.3", "/srv/x " + libc)),
               4242);
    const std::string j = r.json();
    EXPECT_THAT(j, HasSubstr("\"command\":{\"pid\":4242,\"exit_status\":3,\"signal\":null"));
    EXPECT_THAT(j, HasSubstr("\"path\":\"/srv/\\ufffd\\\"odd\\\"/libssl.so.3\",\"state\":\"isolated\""));
    EXPECT_THAT(j, HasSubstr("\"interposer\":{\"active\":true,\"text\":\"active\"}"));
    EXPECT_THAT(j, HasSubstr("\"all_isolated\":true"));
}

// The report names signals from its own table, as the shipped program runs
// where glibc has no sigabbrev_np; this machine's glibc has it.
TEST(ReportText, SignalNamesAreGlibcsOwn) {
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        const char* abbrev = sigabbrev_np(signal);
        EXPECT_EQ(report::signal_name(signal), abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signal));
    }
}

}  // namespace
