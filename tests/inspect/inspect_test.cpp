// SPDX-License-Identifier: MIT
// loadinterposer-inspect on real processes that the test starts and leaves
// waiting: where their OpenSSL's references point, held against the loader's
// own binding diagnostics of the same process; its errors; --all.

#include <elf.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "live.hpp"
#include "support/files.hpp"
#include "support/node.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::ContainsRegex;
using testing::Gt;
using testing::HasSubstr;

// A Python program that opens libssl by name for global use, as ctypes users
// do, then waits.
const std::string python_script =
    "import ctypes, sys\n"
    "ctypes.CDLL('libssl.so.3', mode=ctypes.RTLD_GLOBAL)\n"
    "print('ready', flush=True)\n"
    "sys.stdin.read()\n";

// Node.js loads the add-on, which opens the system's libssl with the global
// scope; then it waits.
const std::string node_script =
    "process.dlopen({exports: {}}, process.argv[1]); console.log('ready');"
    "process.stdin.resume(); process.stdin.on('end', () => process.exit(0));";

std::vector<std::string> python_argv() { return {configured::python, "-c", python_script}; }
// A node that carries and exports its own OpenSSL, or empty.
std::string own_node() { return node::with_its_own_openssl().program; }
std::vector<std::string> node_argv() { return {own_node(), "-e", node_script, configured::tls_addon}; }
bool node_exports_its_own_openssl() { return !own_node().empty(); }

#define SKIP_UNLESS_NODE_EXPORTS_ITS_OWN_OPENSSL() \
    if (own_node().empty()) GTEST_SKIP() << node::with_its_own_openssl().why_not

#define SKIP_UNLESS_ROOT(why)                                    \
    do {                                                         \
        if (geteuid() != 0) GTEST_SKIP() << "needs root: " why;  \
    } while (false)

const process::environment preloaded{{"LD_PRELOAD", configured::interposer}};

// Why this machine cannot give a process a private mount namespace, or empty.
// Root alone is not enough: in a plain chroot (its root not a mount point, as
// pbuilder makes them) the propagation cannot be made private.
std::string no_private_mount_namespace() {
    if (geteuid() != 0) return "a private mount namespace needs root, and this runs as another user";
    const auto probe = process::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"});
    if (probe.exit_code != 0) return "no private mount namespace here: " + probe.output;
    return {};
}

#define SKIP_UNLESS_PRIVATE_MOUNT_NAMESPACE()                              \
    do {                                                                   \
        const std::string missing = no_private_mount_namespace();         \
        if (!missing.empty()) GTEST_SKIP() << missing;                     \
    } while (false)

struct runtime_case {
    const char* what;
    bool node;
    bool with_interposer;
    const char* verdict;
    const char* interposer;
    const char* state;  // libssl's and libcrypto's
};

// Where each OpenSSL library of a real runtime binds, read from the live
// process: Node.js's executable exports its own OpenSSL, so the system's
// libssl opened globally binds that copy unless the interposer isolates it.
TEST(Inspect, RealRuntimesShowWhereTheirOpensslBinds) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const runtime_case cases[] = {
        {"python, libssl opened by name, with the interposer", false, true, "no clash", "active", "own copy"},
        {"node, an add-on opens libssl globally, without it", true, false, "clash", "inactive", "clash"},
        {"node, the same add-on, with the interposer", true, true, "no clash", "active", "own copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.node && !node_exports_its_own_openssl()) {
            std::printf("skipped: %s: %s\n", c.what, node::with_its_own_openssl().why_not.c_str());
            continue;
        }
        if (!c.node && configured::python.empty()) GTEST_SKIP() << "python3 is not installed here";
        live::waiting p(c.node ? node_argv() : python_argv(), c.with_interposer ? preloaded : process::environment{});
        ASSERT_TRUE(p.ready()) << p.output;
        // Named twice, it is read and counted once.
        const auto r = live::inspect({std::to_string(p.pid()), std::to_string(p.pid())});
        ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
        EXPECT_EQ(r.run.err, "");
        EXPECT_EQ(r.doc["processes_seen"], 1) << r.run.out;
        const auto* found = r.process_of(p.pid());
        ASSERT_NE(found, nullptr) << r.run.out;
        EXPECT_EQ(r.doc.begin().key(), "verdict") << "the verdict comes first";
        EXPECT_EQ((*found)["verdict"], c.verdict) << r.run.out;
        EXPECT_EQ((*found)["glibc_release"], gnu_get_libc_version());
        const auto& image = (*found)["images"][0];
        EXPECT_EQ(image["ended"], false) << "it is running";
        EXPECT_EQ(image["interposer"]["state"], c.interposer) << r.run.out;
        if (!c.with_interposer) {
            EXPECT_EQ(image["interposer"]["reason"], "not_mapped");
        }
        for (const char* name : {"libssl.so.3", "libcrypto.so.3"}) {
            const auto* l = live::library(*found, name);
            ASSERT_NE(l, nullptr) << name << " in " << r.run.out;
            EXPECT_EQ((*l)["state"], c.state) << name;
            EXPECT_THAT((*l)["bindings"]["own"].get<std::uint64_t>() + live::into(*l, "node"), Gt(100u)) << name;
            if (std::string(c.state) == "clash") {
                EXPECT_THAT(live::into(*l, live::base_name(own_node())), Gt(100u)) << name;
            } else {
                EXPECT_EQ((*l)["bindings"]["other_copies"].size(), 0u) << name;
            }
            EXPECT_EQ((*l)["bindings"]["not_yet_bound"], 0) << name << " was opened with RTLD_NOW";
        }
        if (c.node) {
            // The executable that exports the other copy is itself read, and
            // binds only its own.
            const auto* exe = live::library(*found, live::base_name(own_node()));
            ASSERT_NE(exe, nullptr) << r.run.out;
            EXPECT_EQ((*exe)["state"], "own copy");
        }
    }
}

// For each of libssl's and libcrypto's targets, how many symbol lookups the
// loader wrote for it into this process's binding diagnostics.
std::map<std::string, std::map<std::string, std::uint64_t>> loader_bindings(const std::string& text) {
    const std::regex line(R"(binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol)");
    std::map<std::string, std::map<std::string, std::uint64_t>> counts;
    for (const auto& l : files::lines_of(text)) {
        std::smatch m;
        if (std::regex_search(l, m, line)) ++counts[live::base_name(m[1])][live::base_name(m[2])];
    }
    return counts;
}

// Close enough: the loader also writes the lookups that dlsym makes, and a
// slot a process rewrote since is read as it is now.
void expect_close(std::uint64_t inspected, std::uint64_t loader, const std::string& what) {
    const double allowed = std::max(3.0, 0.03 * static_cast<double>(std::max(inspected, loader)));
    EXPECT_LE(std::fabs(static_cast<double>(inspected) - static_cast<double>(loader)), allowed)
        << what << ": inspected " << inspected << ", the loader's diagnostics " << loader;
}

// The counts are the loader's: the same Node.js process writes its binding
// diagnostics while it starts, and the inspector, reading the slots once it
// waits, finds the same references in the same places.
TEST(Inspect, NodeCountsAgreeWithTheLoadersBindings) {
    SKIP_UNLESS_NODE_EXPORTS_ITS_OWN_OPENSSL();
    // Node.js itself is not instrumented: an instrumented add-on cannot load into it.
    if (sanitizer::active) GTEST_SKIP() << "the " << sanitizer::name << " sanitizer's add-on cannot load into node";
    const files::temporary_directory dir("inspect-bindings");
    const std::string output = (dir.path() / "bindings").string();
    live::waiting p(node_argv(), {{"LD_DEBUG", "bindings"}, {"LD_DEBUG_OUTPUT", output}});
    ASSERT_TRUE(p.ready()) << p.output;
    const auto r = live::inspect({std::to_string(p.pid())});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    const auto* found = r.process_of(p.pid());
    ASSERT_NE(found, nullptr) << r.run.out;
    const auto loader = loader_bindings(files::bytes(output + "." + std::to_string(p.pid())));
    const std::string node = live::base_name(own_node());
    for (const std::string name : {"libssl.so.3", "libcrypto.so.3"}) {
        const auto* l = live::library(*found, name);
        ASSERT_NE(l, nullptr) << r.run.out;
        const auto& by = loader.count(name) ? loader.at(name) : std::map<std::string, std::uint64_t>{};
        const auto at = [&](const std::string& target) { return by.count(target) ? by.at(target) : 0u; };
        std::printf("%s: into %s: inspected %llu, loader %llu; into libc: inspected %llu, loader %llu\n", name.c_str(),
                    node.c_str(), static_cast<unsigned long long>(live::into(*l, node)),
                    static_cast<unsigned long long>(at(node)),
                    static_cast<unsigned long long>((*l)["bindings"]["libc"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(at("libc.so.6") + at("ld-linux-x86-64.so.2")));
        EXPECT_THAT(at(node), Gt(100u)) << "baseline: the loader bound " << name << " into " << node;
        expect_close(live::into(*l, node), at(node), name + " into " + node);
        expect_close((*l)["bindings"]["libc"], at("libc.so.6") + at("ld-linux-x86-64.so.2"), name + " into libc");
        expect_close((*l)["bindings"]["own"], at("libssl.so.3") + at("libcrypto.so.3"), name + " into its own");
    }
}

// Whether the interposer is active follows from the start-up link map: the
// first dlopen in the global scope is the one callers get, and an earlier
// one that looks up the next (as a sanitizer runtime's does) hands on.
TEST(Inspect, InterposerStateFollowsTheLinkMapOrder) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const std::string libc = "libc.so.6";
    struct state_case {
        const char* what;
        std::string preload;
        std::string open;
        const char* state;
        const char* reason;   // null: none
        std::string named;    // through (active) or before (after_libc), by file name
    };
    const std::string& i = configured::interposer;
    const std::string& o = configured::opener;
    const state_case cases[] = {
        {"preloaded", i + " " + o, "libssl.so.3", "active", nullptr, ""},
        {"after a dlopen that hands on", configured::wrapping_dlopen + " " + i + " " + o, "libssl.so.3", "active",
         nullptr, live::base_name(configured::wrapping_dlopen)},
        {"after libc", libc + " " + i + " " + o, "libssl.so.3", "inactive", "after_libc", "libc.so.6"},
        {"opened with dlopen after start-up", o, i, "inactive", "opened_late", ""},
        {"not there", o, "libssl.so.3", "inactive", "not_mapped", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        live::waiting p({"/bin/sh", "-c", "echo ready; read line"},
                        {{"LD_PRELOAD", c.preload}, {"INSPECT_OPEN", c.open}});
        ASSERT_TRUE(p.ready()) << p.output;
        const auto r = live::inspect({std::to_string(p.pid())});
        ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
        const auto* found = r.process_of(p.pid());
        ASSERT_NE(found, nullptr) << r.run.out;
        const auto& interposer = (*found)["images"][0]["interposer"];
        EXPECT_EQ(interposer["state"], c.state) << r.run.out;
        if (c.reason == nullptr) {
            EXPECT_TRUE(interposer["reason"].is_null()) << interposer.dump();
        } else {
            EXPECT_EQ(interposer["reason"], c.reason) << interposer.dump();
        }
        const auto& named = interposer[c.reason == nullptr ? "through" : "before"];
        if (c.named.empty()) {
            EXPECT_TRUE(named.is_null()) << interposer.dump();
        } else {
            ASSERT_TRUE(named.is_string()) << interposer.dump();
            EXPECT_EQ(live::base_name(named.get<std::string>()), c.named) << interposer.dump();
        }
    }
}

// A module opened with RTLD_LAZY, linked for lazy binding: its PLT slots
// still hold their own stubs, each one not yet bound, none counted as bound.
TEST(Inspect, LazySlotsAreNotYetBound) {
    const auto slots = process::run({configured::readelf, "-rW", configured::lazy_module});
    std::uint64_t jump_slots = 0;
    for (const auto& line : files::lines_of(slots.output))
        jump_slots += line.find("R_X86_64_JUMP_SLOT") != std::string::npos;
    // getenv, puts and strtol at least: an optimising build turns atol into strtol.
    ASSERT_THAT(jump_slots, testing::Ge(3u)) << slots.output;
    live::waiting p({"/bin/sh", "-c", "echo ready; read line"},
                    {{"LD_PRELOAD", configured::opener}, {"INSPECT_OPEN", configured::lazy_module}, {"INSPECT_LAZY", "1"}});
    ASSERT_TRUE(p.ready()) << p.output;
    const auto r = live::inspect({std::to_string(p.pid())});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    const auto* found = r.process_of(p.pid());
    ASSERT_NE(found, nullptr) << r.run.out;
    const auto* l = live::library(*found, live::base_name(configured::lazy_module));
    ASSERT_NE(l, nullptr) << r.run.out;
    EXPECT_EQ((*l)["kind"], "module");
    EXPECT_EQ((*l)["bindings"]["not_yet_bound"], jump_slots) << r.run.out;
}

// The preloaded libraries are known by where the loader put them, right
// after the main program, also where the environment does not name them: a
// program that wrote its title over its environment (as Perl does for $0,
// and servers that set their process title), or the loader started as the
// program with --preload.
TEST(Inspect, PreloadedWithoutTheEnvironmentSayingSo) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    struct preload_case {
        const char* what;
        std::vector<std::string> argv;
        process::environment env;
    };
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const preload_case cases[] = {
        {"perl, its title written over its environment",
         {"/usr/bin/perl", "-e", "$0 = 'worker'; $| = 1; print qq(ready\n); <STDIN>"},
         preloaded},
        {"ld.so --preload",
         live::untraced({loader, "--preload", configured::interposer, "/bin/sh", "-c", "echo ready; read line"}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!std::filesystem::exists(c.argv[0])) {
            std::printf("skipped: %s: no %s here\n", c.what, c.argv[0].c_str());
            continue;
        }
        live::waiting p(c.argv, c.env);
        ASSERT_TRUE(p.ready()) << p.output;
        EXPECT_THAT(files::bytes("/proc/" + std::to_string(p.pid()) + "/environ"),
                    testing::Not(HasSubstr(live::base_name(configured::interposer))))
            << "baseline: its environment does not name the interposer";
        const auto r = live::inspect({std::to_string(p.pid())});
        ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
        const auto* found = r.process_of(p.pid());
        ASSERT_NE(found, nullptr) << r.run.out;
        const auto& interposer = (*found)["images"][0]["interposer"];
        EXPECT_EQ(interposer["state"], "active") << r.run.out;
        EXPECT_TRUE(interposer["reason"].is_null()) << interposer.dump();
    }
}

// A process that keeps changing while it is read: it opens and closes an
// OpenSSL library whose relocation takes a while (the loader marks the link
// map consistent before it fills the new object's slots, and a dlclose frees
// the names and unmaps the segments of what was just walked), or it starts
// itself again and again. Each reading shows the library bound whole, as a
// process that opened it once shows it, or not there, or says the process
// could not be read whole and why; never a library half bound.
TEST(Inspect, AProcessThatChangesWhileItIsRead) {
    const std::string name = live::base_name(configured::churn_openssl);
    live::waiting once(live::untraced({configured::churner, configured::churn_openssl}));
    ASSERT_TRUE(once.ready()) << once.output;
    const auto baseline = live::inspect({std::to_string(once.pid())});
    ASSERT_EQ(baseline.run.exit_code, 0) << baseline.run.err;
    const auto* found = baseline.process_of(once.pid());
    ASSERT_NE(found, nullptr) << baseline.run.out;
    const auto* whole = live::library(*found, name);
    ASSERT_NE(whole, nullptr) << baseline.run.out;
    ASSERT_THAT((*whole)["bindings"]["own"].get<std::uint64_t>(), testing::Ge(3000u)) << "baseline: each reference bound";

    struct change_case {
        const char* what;
        const char* mode;
        const char* unknown_because;  // in the message of a reading that is not whole
    };
    const change_case cases[] = {
        {"opens and closes it in a thread", "churn", "process [0-9]+: its memory could not be read whole \\("},
        {"starts itself again", "exec", "it started another program \\(execve\\) while it was read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        live::waiting changing(live::untraced({configured::churner, configured::churn_openssl, c.mode}));
        ASSERT_TRUE(changing.ready()) << changing.output;
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE("reading " + std::to_string(i));
            const auto r = live::inspect({std::to_string(changing.pid())});
            const auto* p = r.process_of(changing.pid());
            ASSERT_NE(p, nullptr) << r.run.out << r.run.err;
            if (r.run.exit_code == 7) {
                EXPECT_EQ((*p)["verdict"], "unknown") << r.run.out;
                EXPECT_THAT(r.run.err, ContainsRegex(c.unknown_because));
                continue;
            }
            ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
            for (const auto& l : (*p)["images"][0]["libraries"]) {
                EXPECT_EQ(l["path"], configured::churn_openssl) << r.run.out;
                EXPECT_EQ(l["bindings"], (*whole)["bindings"]) << r.run.out;
            }
        }
    }
}

// A deep-bound OpenSSL calls the C library's own functions, while the rest
// of the process gets the replacements its global scope has first: for a
// preloaded allocator that is a split (memory one side allocates and the
// other frees), which no gate passes; for libfaketime a note. Without the
// interposer OpenSSL binds the replacements too, and without a replacement
// nothing is bypassed.
TEST(Inspect, WhatDeepBindingBypassesIsNamed) {
    if (configured::python.empty()) GTEST_SKIP() << "python3 is not installed here";
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    struct bypass_case {
        const char* what;
        const std::string& replacement;
        bool with_interposer;
        const char* verdict;
        std::vector<std::string> in_libcrypto;  // bypassed symbols it must name
        bool allocator;
    };
    const std::string none;
    const bypass_case cases[] = {
        {"jemalloc preloaded", configured::jemalloc, true, "allocator split", {"malloc", "free"}, true},
        {"tcmalloc preloaded", configured::tcmalloc, true, "allocator split", {"malloc", "free"}, true},
        {"libfaketime preloaded", configured::faketime, true, "no clash", {"time", "clock_gettime"}, false},
        {"jemalloc, without the interposer", configured::jemalloc, false, "no clash", {}, false},
        {"no replacement", none, true, "no clash", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.replacement.empty() && c.what != std::string("no replacement")) {
            std::printf("skipped: %s: not installed here\n", c.what);
            continue;
        }
        std::string preload = c.with_interposer ? configured::interposer : "";
        if (!c.replacement.empty()) preload += (preload.empty() ? "" : " ") + c.replacement;
        live::waiting p(python_argv(), {{"LD_PRELOAD", preload}});
        ASSERT_TRUE(p.ready()) << p.output;
        const auto r = live::inspect({std::to_string(p.pid())});
        ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
        const auto* found = r.process_of(p.pid());
        ASSERT_NE(found, nullptr) << r.run.out;
        EXPECT_EQ((*found)["verdict"], c.verdict) << r.run.out;
        const auto* crypto = live::library(*found, "libcrypto.so.3");
        ASSERT_NE(crypto, nullptr) << r.run.out;
        // What the replacement defines first, by name; others (a program's
        // copies of libc's stdin) may stand beside them.
        std::set<std::string> named;
        for (const auto& b : (*crypto)["bypassed"]) {
            const std::string symbol = b["symbol"];
            if (symbol == "malloc" || symbol == "free") {
                EXPECT_EQ(b["allocator"], true) << b.dump();
            } else if (!c.allocator) {
                EXPECT_EQ(b["allocator"], false) << b.dump();
            }
            if (b["by"] == c.replacement) named.insert(symbol);
        }
        for (const auto& symbol : c.in_libcrypto) EXPECT_TRUE(named.count(symbol)) << symbol << " in " << crypto->dump();
        if (c.in_libcrypto.empty()) {
            EXPECT_TRUE(named.empty()) << crypto->dump();
        }
        const int gated = live::inspect({"--require-no-clash", std::to_string(p.pid())}).run.exit_code;
        EXPECT_EQ(gated, std::string(c.verdict) == "allocator split" ? 124 : 0);
    }
}

// A process that rewrites what it says about itself is held to what the
// kernel shows: its OpenSSL taken out of its link map, an entry pointed at
// another object's dynamic section, a dlopen left unfinished, or more link
// map or mappings than the inspector reads. Each is unknown with its reason,
// never "no clash"; and the gate refuses it. (What it costs is measured by
// the inspector's benchmark.)
TEST(Inspect, AProcessThatForgesItsLinkMapIsNotBelieved) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const files::temporary_directory dir("inspect-forger");
    // The header of an aarch64 shared object, which is all the kernel shows
    // of the program a qemu-user guest runs.
    const std::string guest = (dir.path() / "guest.so").string();
    {
        Elf64_Ehdr h{};
        std::memcpy(h.e_ident, ELFMAG, SELFMAG);
        h.e_ident[EI_CLASS] = ELFCLASS64;
        h.e_ident[EI_DATA] = ELFDATA2LSB;
        h.e_ident[EI_VERSION] = EV_CURRENT;
        h.e_type = ET_DYN;
        h.e_machine = EM_AARCH64;
        h.e_version = EV_CURRENT;
        h.e_ehsize = sizeof h;
        std::string page(4096, '\0');
        std::memcpy(page.data(), &h, sizeof h);
        std::ofstream(guest, std::ios::binary) << page;
    }
    struct forged_case {
        const char* what;
        std::vector<std::string> args;
        const char* reason;  // null: read whole
        const char* detail;
        int status = 7;
    };
    const forged_case cases[] = {
        {"nothing forged", {"none"}, nullptr, ""},
        {"libssl and libcrypto unlinked", {"unlink"}, "link_map_mismatch", "libcrypto\\.so\\.3 is mapped, and no object"},
        {"libssl's l_ld pointed at libc's", {"redirect"}, "link_map_mismatch", "libssl\\.so\\.3': its l_ld is not where"},
        {"libc unlinked, which OpenSSL binds", {"unlink-libc"}, "link_map_mismatch",
         "binds into \\S*libc\\.so\\.6, where no object of its link map"},
        {"its main thread ended, another runs", {"leader-exits"}, "unreadable_memory", "main thread has ended"},
        {"a dlopen that never ends", {"adding"}, "unreadable_memory", "kept changing"},
        {"more link-map entries than it reads", {"entries", "70000"}, "over_limit", "more than 65536 objects"},
        {"a maps file over its limit", {"maps", "5000", dir.path().string()}, "over_limit", "/maps: more than"},
        {"an emulator's guest", {"guest", guest}, "foreign_class", "guest\\.so, a program or shared object for another "
                                                                   "machine", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{configured::forger};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        live::waiting p(live::untraced(argv));
        ASSERT_TRUE(p.ready()) << p.output;
        const auto r = live::inspect({std::to_string(p.pid())});
        const auto* found = r.process_of(p.pid());
        ASSERT_NE(found, nullptr) << r.run.out << r.run.err;
        if (c.reason == nullptr) {
            EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
            EXPECT_EQ((*found)["verdict"], "no clash") << r.run.out;
            ASSERT_NE(live::library(*found, "libssl.so.3"), nullptr) << r.run.out;
            continue;
        }
        EXPECT_EQ(r.run.exit_code, c.status) << r.run.err;
        EXPECT_EQ((*found)["verdict"], "unknown") << r.run.out;
        EXPECT_EQ(r.doc["processes_seen"], 0) << "not counted as read: " << r.run.out;
        EXPECT_EQ((*found)["unseen"].size(), 1u) << r.run.out;
        if ((*found)["unseen"].size() != 1) continue;
        EXPECT_EQ((*found)["unseen"][0]["reason"], c.reason) << r.run.out;
        EXPECT_THAT((*found)["unseen"][0]["detail"].get<std::string>(), ContainsRegex(c.detail));
        EXPECT_EQ(live::inspect({"--require-no-clash", std::to_string(p.pid())}).run.exit_code, 124);
    }
}

// A process the caller may not read, one that is not 64-bit, one that does
// not exist, and wrong usage: one line on standard error each, and the
// documented status.
TEST(Inspect, ErrorsAreOneLineWithTheirStatus) {
    // A process id that was just used and has ended.
    const auto ended = process::run({"/bin/sh", "-c", "echo $$"});
    const std::string gone = files::lines_of(ended.output).at(0);
    live::waiting thirty_two({configured::waiter32});
    struct error_case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* message;
        const char* verdict = nullptr;  // the findings', where there are any
    };
    std::vector<error_case> cases = {
        {"no such process", {gone}, 3, "process [0-9]+: no such process", "unknown"},
        {"no such process, under the gate", {"--require-no-clash", gone}, 3, "no such process", "unknown"},
        {"nothing to read", {}, 2, "no process named .*; usage: loadinterposer-inspect "},
        {"both --all and a process", {"--all", "1"}, 2, "--all or process ids, not both; usage: "},
        {"not a process id", {"12x"}, 2, "not an option or a process id: '12x'"},
        {"an unknown format", {"--format=xml", "1"}, 2, "not an option or a process id"},
    };
    if (thirty_two.ready()) {
        cases.push_back({"a 32-bit process", {std::to_string(thirty_two.pid())}, 6,
                         "not a 64-bit x86-64 process \\(32-bit"});
        cases.push_back({"a 32-bit process, under the gate", {"--require-no-clash", std::to_string(thirty_two.pid())},
                         124, "not a 64-bit x86-64 process"});
    } else {
        std::printf("skipped: the 32-bit cases: this kernel does not run %s (%s)\n", configured::waiter32.c_str(),
                    thirty_two.output.c_str());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = live::inspect(c.args);
        EXPECT_EQ(r.run.exit_code, c.status) << r.run.err;
        EXPECT_THAT(r.run.err, ContainsRegex(std::string("^loadinterposer-inspect: .*") + c.message));
        EXPECT_EQ(std::count(r.run.err.begin(), r.run.err.end(), '\n'), 1) << r.run.err;
        if (c.verdict != nullptr) {
            ASSERT_TRUE(r.doc.is_object()) << r.run.out;
            EXPECT_EQ(r.doc["verdict"], c.verdict) << r.run.out;
            ASSERT_EQ(r.doc["not_read"].size(), 1u) << r.run.out;
            EXPECT_EQ(r.doc["not_read"][0]["reason"], "no_such_process") << r.run.out;
        }
    }
}

std::string yama_scope() {
    std::ifstream in("/proc/sys/kernel/yama/ptrace_scope");
    std::string scope;
    in >> scope;
    return scope;
}

// What a file or directory needs for another user's process to reach it.
constexpr auto readable_by_all = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                 std::filesystem::perms::others_exec;

const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            "--"};

// Another user's inspector may not read root's process, and says what it
// needs; a process of its own user it reads through /proc/PID/root, since
// only root may open /proc/PID/map_files.
TEST(Inspect, AnotherUsersInspector) {
    SKIP_UNLESS_ROOT("it runs the inspector as another user");
    if (configured::python.empty()) GTEST_SKIP() << "python3 is not installed here";
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    live::waiting roots(python_argv(), preloaded);
    ASSERT_TRUE(roots.ready()) << roots.output;
    const auto denied = live::inspect({std::to_string(roots.pid())}, as_nobody);
    EXPECT_EQ(denied.run.exit_code, 4) << denied.run.err;
    EXPECT_THAT(denied.run.err, ContainsRegex("^loadinterposer-inspect: process [0-9]+: permission denied reading "
                                              "/proc/[0-9]+/[a-z]+: .*needs root"));
    const std::string scope = yama_scope();
    EXPECT_THAT(denied.run.err, HasSubstr(scope.empty() ? "no Yama here" : "ptrace_scope is " + scope));
    const auto* unknown = denied.process_of(roots.pid());
    ASSERT_NE(unknown, nullptr) << denied.run.out;
    EXPECT_EQ((*unknown)["verdict"], "unknown");
    EXPECT_EQ(denied.doc["verdict"], "unknown");
    EXPECT_EQ(live::inspect({"--require-no-clash", std::to_string(roots.pid())}, as_nobody).run.exit_code, 124);

    // That user's own process preloads a copy that it can reach: the build
    // tree may lie below a directory other users cannot enter.
    const files::temporary_directory dir("inspect-other-user");
    std::filesystem::permissions(dir.path(), readable_by_all);
    const auto copy = dir.path() / "libloadinterposer.so";
    std::filesystem::copy_file(configured::interposer, copy);
    std::filesystem::permissions(copy, readable_by_all);
    std::vector<std::string> argv = as_nobody;
    const auto python = python_argv();
    argv.insert(argv.end(), python.begin(), python.end());
    live::waiting own(argv, {{"LD_PRELOAD", copy.string()}});
    ASSERT_TRUE(own.ready()) << own.output;
    const auto r = live::inspect({std::to_string(own.pid())}, as_nobody);
    if (!scope.empty() && scope != "0") {
        EXPECT_EQ(r.run.exit_code, 4) << "Yama's scope " << scope << " refuses a process that is not a descendant";
        return;
    }
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    const auto* found = r.process_of(own.pid());
    ASSERT_NE(found, nullptr) << r.run.out;
    EXPECT_EQ((*found)["verdict"], "no clash") << r.run.out;
    EXPECT_EQ((*found)["images"][0]["interposer"]["state"], "active") << r.run.out;
}

// A process in a chroot, read by its own user, who may not open
// /proc/PID/map_files: the kernel shows its files' paths from the reader's
// root, under which the chroot lies, so they are found there, not under
// the process's root.
TEST(Inspect, AProcessInAChrootReadByItsOwnUser) {
    SKIP_UNLESS_ROOT("chroot, and the inspector as another user");
    const std::string scope = yama_scope();
    if (!scope.empty() && scope != "0") GTEST_SKIP() << "Yama's scope " << scope << " refuses a process that is not a descendant";
    const files::temporary_directory dir("inspect-chroot");
    std::filesystem::permissions(dir.path(), readable_by_all);
    // The shell and the libraries it loads, at their own paths.
    const std::string shell = std::filesystem::canonical("/bin/sh").string();
    std::vector<std::string> files{shell};
    const std::regex library(R"((^|\s)(/\S+) \(0x)");
    for (const auto& line : files::lines_of(process::run({"/usr/bin/ldd", shell}).output)) {
        std::smatch m;
        if (std::regex_search(line, m, library)) files.push_back(m[2]);
    }
    ASSERT_GE(files.size(), 3u) << "the shell, its C library and its loader";
    for (const auto& from : files) {
        const auto to = dir.path() / (from == shell ? "bin/sh" : from.substr(1));
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(from, to);
    }
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path()); it != std::filesystem::recursive_directory_iterator(); ++it)
        std::filesystem::permissions(it->path(), readable_by_all);
    live::waiting p({"/usr/sbin/chroot", "--userspec=65534:65534", dir.path().string(), "/bin/sh", "-c", "echo ready; read line"});
    ASSERT_TRUE(p.ready()) << p.output;
    const auto r = live::inspect({std::to_string(p.pid())}, as_nobody);
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    const auto* found = r.process_of(p.pid());
    ASSERT_NE(found, nullptr) << r.run.out;
    EXPECT_EQ((*found)["verdict"], "no openssl") << r.run.out;
    EXPECT_EQ((*found)["images"][0]["interposer"]["state"], "inactive") << r.run.out;
}

// A library replaced on disk after the process mapped it (an upgrade): root
// still reads the mapped file through /proc/PID/map_files; another user,
// who may not open those, cannot tell what was mapped, and says so rather
// than read the new file in its place.
TEST(Inspect, AFileReplacedSinceItWasMapped) {
    SKIP_UNLESS_ROOT("it runs the process and the inspector as another user");
    const files::temporary_directory dir("inspect-replaced");
    std::filesystem::permissions(dir.path(), readable_by_all);
    const auto library = dir.path() / "libloadinterposer.so";
    std::filesystem::copy_file(configured::interposer, library);
    std::vector<std::string> argv = as_nobody;
    argv.insert(argv.end(), {"/bin/sh", "-c", "echo ready; read line"});
    live::waiting p(argv, {{"LD_PRELOAD", library.string()}});
    ASSERT_TRUE(p.ready()) << p.output;
    // Replaced as package managers do: a new file under the old name.
    std::filesystem::remove(library);
    std::filesystem::copy_file(configured::interposer, library);

    const auto by_root = live::inspect({std::to_string(p.pid())});
    ASSERT_EQ(by_root.run.exit_code, 0) << by_root.run.err;
    const auto* found = by_root.process_of(p.pid());
    ASSERT_NE(found, nullptr) << by_root.run.out;
    EXPECT_EQ((*found)["images"][0]["interposer"]["state"], "active") << by_root.run.out;

    const std::string scope = yama_scope();
    const auto by_nobody = live::inspect({std::to_string(p.pid())}, as_nobody);
    if (!scope.empty() && scope != "0") {
        EXPECT_EQ(by_nobody.run.exit_code, 4) << "Yama's scope " << scope << " refuses a process that is not a descendant";
        return;
    }
    EXPECT_EQ(by_nobody.run.exit_code, 7) << by_nobody.run.err;
    EXPECT_THAT(by_nobody.run.err, HasSubstr(library.string() + ": removed or replaced since it was mapped"));
    const auto* unknown = by_nobody.process_of(p.pid());
    ASSERT_NE(unknown, nullptr) << by_nobody.run.out;
    EXPECT_EQ((*unknown)["verdict"], "unknown");
}

// A process in a mount namespace of its own, whose interposer lies at a path
// that exists only there: the inspector reads it through /proc/PID/root.
// Without CAP_SYS_ADMIN it cannot open /proc/PID/map_files, so that route is
// the only one.
// Python in a mount namespace of its own, preloading a copy of the
// interposer at `interposer`, a path in a directory that only that namespace
// mounts a file system on.
std::vector<std::string> namespaced_python(const std::string& interposer) {
    const std::string hidden = std::filesystem::path(interposer).parent_path().string();
    std::filesystem::create_directory(hidden);
    const std::string script = "mount -t tmpfs tmpfs '" + hidden + "' && cp '" + configured::interposer + "' '" +
                               interposer + "' && LD_PRELOAD='" + interposer + "' exec \"$@\"";
    std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                  "sh"};
    const auto python = python_argv();
    argv.insert(argv.end(), python.begin(), python.end());
    return argv;
}

TEST(Inspect, AProcessInAnotherMountNamespace) {
    SKIP_UNLESS_PRIVATE_MOUNT_NAMESPACE();
    if (configured::python.empty()) GTEST_SKIP() << "python3 is not installed here";
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const files::temporary_directory dir("inspect-namespace");
    const std::string interposer = (dir.path() / "hidden" / "libloadinterposer.so").string();
    live::waiting p(namespaced_python(interposer));
    ASSERT_TRUE(p.ready()) << p.output;
    ASSERT_FALSE(std::filesystem::exists(interposer)) << "the file is seen outside its namespace";
    const std::vector<std::string> without_map_files = {"/usr/bin/setpriv", "--bounding-set=-sys_admin,-checkpoint_restore",
                                                        "--inh-caps=-all", "--"};
    for (const auto& prefix : {std::vector<std::string>{}, without_map_files}) {
        SCOPED_TRACE(prefix.empty() ? "as root" : "without CAP_SYS_ADMIN");
        const auto r = live::inspect({std::to_string(p.pid())}, prefix);
        ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
        const auto* found = r.process_of(p.pid());
        ASSERT_NE(found, nullptr) << r.run.out;
        EXPECT_EQ((*found)["verdict"], "no clash") << r.run.out;
        EXPECT_EQ((*found)["images"][0]["interposer"]["state"], "active") << r.run.out;
        const auto* l = live::library(*found, "libssl.so.3");
        ASSERT_NE(l, nullptr) << r.run.out;
        EXPECT_EQ((*l)["state"], "own copy");
    }
}

// A process that was running before /etc/ld.so.preload named the interposer
// maps OpenSSL without it: the inspector says to restart it. The file is
// written only inside a private mount namespace, after the process started.
TEST(Inspect, StartedBeforeTheSystemWidePreload) {
    SKIP_UNLESS_PRIVATE_MOUNT_NAMESPACE();
    if (configured::python.empty()) GTEST_SKIP() << "python3 is not installed here";
    // In the namespace: start the program, wait until it has loaded libssl,
    // then put a /etc that names the interposer over the real one.
    const std::string controller =
        "import subprocess, sys\n"
        "child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)\n"
        "child.stdout.readline()\n"
        "subprocess.run(['mount', '-t', 'tmpfs', 'tmpfs', '/etc'], check=True)\n"
        "open('/etc/ld.so.preload', 'w').write('" + configured::interposer + "\\n')\n"
        "print('child=%d ready' % child.pid, flush=True)\n"
        "child.wait()\n";
    std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation", "private", configured::python, "-c",
                                  controller};
    const auto python = python_argv();
    argv.insert(argv.end(), python.begin(), python.end());
    live::waiting p(argv);
    ASSERT_TRUE(p.ready()) << p.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(p.output, m, std::regex("child=([0-9]+) ready"))) << p.output;
    const std::string child = m[1];
    const auto r = live::inspect({child});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    const auto* found = r.process_of(std::stol(child));
    ASSERT_NE(found, nullptr) << r.run.out;
    EXPECT_EQ((*found)["started_before_preload"], true) << r.run.out;
    EXPECT_EQ((*found)["images"][0]["interposer"]["reason"], "not_mapped");
    // The controller maps no OpenSSL: nothing to restart.
    const auto controller_run = live::inspect({std::to_string(p.pid())});
    const auto* controller_found = controller_run.process_of(p.pid());
    ASSERT_NE(controller_found, nullptr) << controller_run.run.out;
    EXPECT_EQ((*controller_found)["started_before_preload"], false) << controller_run.run.out;
    const auto text = process::run_apart({configured::inspect, child});
    EXPECT_THAT(text.out, HasSubstr("ld.so.preload")) << text.out;
}

// --all reads every process it may see. The test runs again in a pid
// namespace of its own, with its own /proc, so that it sees only the
// processes it starts: nothing else on the machine changes its outcome or
// its time.
constexpr const char* own_pid_namespace = "LOADINTERPOSER_TEST_IN_OWN_PID_NAMESPACE";

// Why this test cannot run in a pid namespace of its own here, or empty once
// it has run there: its output and status then count as this test's.
std::string run_in_own_pid_namespace(const std::string& test) {
    std::vector<std::string> argv{"/usr/bin/unshare"};
    // Another user gets the namespaces through a user namespace of its own.
    if (geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-current-user"});
    argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc"});
    std::vector<std::string> probe = argv;
    probe.push_back("/bin/true");
    const auto tried = process::run(probe);
    if (tried.exit_code != 0) return "no pid namespace with a /proc of its own here: " + tried.output;
    argv.insert(argv.end(), {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test});
    const auto r = process::run(argv, {{own_pid_namespace, "1"}});
    std::printf("%s", r.output.c_str());
    if (r.exit_code == 0 && r.output.find("[  SKIPPED ]") != std::string::npos)
        return "skipped in its own pid namespace (its output above says why)";
    EXPECT_EQ(r.exit_code, 0) << "in its own pid namespace";
    return {};
}

// --all: alike processes once with their ids, a clash found among them; a
// process it could not read whole is unknown in the verdict, and only those
// it may not read are named apart, on one line, without failing the run.
TEST(Inspect, AllProcessesAtOnce) {
    if (std::getenv(own_pid_namespace) == nullptr) {
        const std::string skipped = run_in_own_pid_namespace("Inspect.AllProcessesAtOnce");
        if (!skipped.empty()) GTEST_SKIP() << skipped;
        return;
    }
    if (configured::python.empty()) GTEST_SKIP() << "python3 is not installed here";
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    live::waiting first(python_argv(), preloaded);
    live::waiting second(python_argv(), preloaded);
    live::waiting thirty_two({configured::waiter32});
    ASSERT_TRUE(first.ready() && second.ready()) << first.output << second.output;
    std::optional<live::waiting> node;
    if (node_exports_its_own_openssl()) {
        node.emplace(node_argv());
        ASSERT_TRUE(node->ready()) << node->output;
    }
    const auto r = live::inspect({"--all"});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
    EXPECT_EQ(r.run.err, "");
    const auto* python = r.process_of(first.pid());
    ASSERT_NE(python, nullptr) << r.run.out;
    EXPECT_EQ(python, r.process_of(second.pid())) << "alike processes are one group";
    EXPECT_EQ((*python)["verdict"], "no clash");
    // A process it cannot read whole, though it may, is in the verdict: a
    // 32-bit one, and one whose dlopen never ends.
    if (thirty_two.ready()) {
        const auto* foreign = r.process_of(thirty_two.pid());
        ASSERT_NE(foreign, nullptr) << r.run.out;
        EXPECT_EQ((*foreign)["verdict"], "unknown");
        EXPECT_EQ((*foreign)["unseen"][0]["reason"], "foreign_class");
    } else {
        std::printf("skipped: the 32-bit process: this kernel does not run %s\n", configured::waiter32.c_str());
    }
    {
        live::waiting stuck(live::untraced({configured::forger, "adding"}));
        ASSERT_TRUE(stuck.ready()) << stuck.output;
        const auto with_stuck = live::inspect({"--all"});
        EXPECT_EQ(with_stuck.run.exit_code, 0) << with_stuck.run.err;
        const auto* unread = with_stuck.process_of(stuck.pid());
        ASSERT_NE(unread, nullptr) << with_stuck.run.out;
        EXPECT_EQ((*unread)["verdict"], "unknown");
        EXPECT_NE(with_stuck.doc["verdict"], "no clash");
        for (const auto& n : with_stuck.doc["not_read"]) EXPECT_NE(n["pid"], stuck.pid()) << "not set apart";
        EXPECT_EQ(live::inspect({"--all", "--require-no-clash"}).run.exit_code, 124);
    }
    // As root, also one in a mount namespace of its own, read with its files.
    const files::temporary_directory dir("inspect-all");
    std::optional<live::waiting> namespaced;
    if (no_private_mount_namespace().empty()) {
        namespaced.emplace(namespaced_python((dir.path() / "hidden" / "libloadinterposer.so").string()));
        ASSERT_TRUE(namespaced->ready()) << namespaced->output;
        const auto again = live::inspect({"--all"});
        const auto* found = again.process_of(namespaced->pid());
        ASSERT_NE(found, nullptr) << again.run.out;
        EXPECT_EQ((*found)["verdict"], "no clash");
        EXPECT_EQ((*found)["images"][0]["interposer"]["state"], "active");
    }

    if (geteuid() != 0) return;
    // Another user sees none of root's processes, and says so, with status 0.
    const auto nobody = live::inspect({"--all"}, as_nobody);
    EXPECT_EQ(nobody.run.exit_code, 0) << nobody.run.err;
    bool denied = false;
    for (const auto& n : nobody.doc["not_read"])
        if (n["pid"] == first.pid()) denied = n["reason"] == "permission_denied";
    EXPECT_TRUE(denied) << nobody.doc["not_read"].dump();
    // The text says the verdict leaves them out.
    const auto text = process::run_apart({as_nobody[0], as_nobody[1], as_nobody[2], as_nobody[3], as_nobody[4],
                                          configured::inspect, "--all"});
    EXPECT_THAT(text.out, ContainsRegex("\nnot read: [0-9]+ process(es)? \\(.*" + std::to_string(first.pid()) +
                                        ": not allowed to read it.*; the verdict covers only the processes read\n"));
    // Kernel threads are left out for that user too: they have no memory to refuse.
    for (const auto& n : nobody.doc["not_read"]) {
        std::ifstream stat("/proc/" + std::to_string(n["pid"].get<long>()) + "/stat");
        const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;  // ended since
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 9 && fields >> field; ++i) {
        }
        EXPECT_EQ(std::stoull(field) & 0x00200000u, 0u) << "kernel thread " << n.dump() << " listed as not read";
    }
}

}  // namespace
