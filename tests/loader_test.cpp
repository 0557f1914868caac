// The interposer against the real dynamic loader: fresh probe processes with
// the library placed in each supported way, fixtures whose symbol values show
// which scope won, the system's own libssl, and run-path attribution.

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

const std::string interposer = LOADINTERPOSER_LIBRARY;
const std::string interposer_dir = LOADINTERPOSER_LIBRARY_DIR;
const std::string recorder = LOADINTERPOSER_RECORDER;
const std::string shadow = LOADINTERPOSER_SHADOW_DLSYM;
const std::string probe = LOADINTERPOSER_PROBE;
const std::string linked_probe = LOADINTERPOSER_LINKED_PROBE;
const std::string demo = LOADINTERPOSER_DEMO;
const std::string openssl_fixture = LOADINTERPOSER_OPENSSL_FIXTURE;
const std::string plain_fixture = LOADINTERPOSER_PLAIN_FIXTURE;

process::environment preloaded(const std::string& list) { return {{"LD_PRELOAD", list}}; }

// The rest of the output line that starts with "KEY=".
std::string line_value(const std::string& output, const std::string& key) {
    const std::string start = key + "=";
    const auto at = output.rfind(start, 0) == 0 ? 0 : output.find("\n" + start);
    if (at == std::string::npos) return "<no " + key + ">";
    const auto from = output.find('=', at) + 1;
    return output.substr(from, output.find('\n', from) - from);
}

process::outcome probe_run(const std::vector<std::string>& args, const process::environment& env,
                           const std::string& program = probe) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(argv, env);
}

// One line per placement: how the interposer gets into the process.
struct placement {
    const char* what;
    std::string program;
    process::environment env;
};

std::vector<placement> placements() {
    return {
        {"LD_PRELOAD full path", probe, preloaded(interposer)},
        {"LD_PRELOAD bare name via LD_LIBRARY_PATH", probe,
         {{"LD_PRELOAD", "libloadinterposer.so"}, {"LD_LIBRARY_PATH", interposer_dir}}},
        {"DT_NEEDED ahead of libc", linked_probe, {}},
    };
}

TEST(Isolation, WithoutInterposerTheFixtureGoesGlobal) {
    // The baseline that makes the other checks meaningful: the fixtures do
    // show global scope and global-first binding when nothing intervenes.
    for (const std::string& fixture : {openssl_fixture, plain_fixture}) {
        const auto r = probe_run({"isolation", fixture}, {});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "global=yes consumer=loaded clash=1\n") << fixture;
    }
}

TEST(Isolation, OpensslNamedLibraryStaysLocalAndBindsDeep) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const placement& p : placements()) {
        const auto r = probe_run({"isolation", openssl_fixture}, p.env, p.program);
        EXPECT_EQ(r.exit_code, 0) << p.what << ": " << r.output;
        EXPECT_EQ(r.output, "global=no consumer=refused clash=2\n") << p.what;
    }
}

TEST(Isolation, OtherLibrariesOpenAsAsked) {
    for (const placement& p : placements()) {
        const auto r = probe_run({"isolation", plain_fixture}, p.env, p.program);
        EXPECT_EQ(r.exit_code, 0) << p.what << ": " << r.output;
        EXPECT_EQ(r.output, "global=yes consumer=loaded clash=1\n") << p.what;
    }
}

// RTLD_NOLOAD | RTLD_GLOBAL promotes a loaded library into the global scope;
// for an OpenSSL name the interposer clears RTLD_GLOBAL, so it cannot.
TEST(Isolation, NoloadGlobalCannotPromoteAnIsolatedLibrary) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto baseline = probe_run({"promote", plain_fixture, "local"}, preloaded(interposer));
    EXPECT_EQ(baseline.output, "same=yes global=yes\n") << "the platform promotes other libraries";
    for (const placement& p : placements()) {
        const auto r = probe_run({"promote", openssl_fixture, "global"}, p.env, p.program);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "same=yes global=no\n") << p.what;
    }
}

TEST(Isolation, SystemLibsslStaysOutOfGlobalScopeAndWorks) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto plain = process::run({demo, "libssl.so.3", "plain"});
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_THAT(plain.output, HasSubstr("SSL_CTX_new in global scope:  yes"));

    const auto isolated = process::run({demo, "libssl.so.3", "interposed"}, preloaded(interposer));
    ASSERT_EQ(isolated.exit_code, 0) << isolated.output;
    EXPECT_THAT(isolated.output, HasSubstr("SSL_CTX_new in global scope:  no"));
    EXPECT_THAT(isolated.output, HasSubstr("OpenSSL_version in global:    no"))
        << "libcrypto comes in under libssl's local scope";
    EXPECT_THAT(isolated.output, HasSubstr("version through its handle:   OpenSSL 3."));
    EXPECT_THAT(isolated.output, HasSubstr("TLS context through handle:   created"));
}

// A host library's own DT_RUNPATH and $ORIGIN decide where its plug-in is
// found. If the hand-off were a call rather than a jump, the loader would see
// the interposer as the caller and search its run path instead.
TEST(CallerAttribution, HostRunpathAndOriginFindThePlugin) {
    SKIP_IF_RUNTIME_WRAPS_DLOPEN();
    for (const char* how : {"bare", "origin"}) {
        const auto without = probe_run({"plugin", how}, {});
        ASSERT_EQ(without.output, "plugin=found id=42\n") << "fixture baseline, " << how;
        for (const placement& p : placements()) {
            const auto r = probe_run({"plugin", how}, p.env, p.program);
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(r.output, "plugin=found id=42\n") << p.what << ", " << how;
        }
    }
}

TEST(PlatformContract, NullNameGivesTheMainProgramHandle) {
    const auto r = probe_run({"self"}, preloaded(interposer));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "main_map=yes exe_symbol=yes\n");
}

TEST(PlatformContract, RejectedModeFailsWithThePlatformsText) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    // Neither RTLD_LAZY nor RTLD_NOW: the platform refuses it. For the OpenSSL
    // name the rewrite changes two bits and the platform still refuses.
    for (const char* name : {"libm.so.6", "libssl.so.3"}) {
        for (const char* mode : {"0x0", "0x100", "0x1100"}) {
            const auto r = probe_run({"bad-mode", name, mode}, preloaded(interposer));
            ASSERT_EQ(r.exit_code, 0) << r.output;
            EXPECT_THAT(r.output, StartsWith("through=null direct=null\n")) << name << " " << mode;
            const std::string through_text = line_value(r.output, "through_error");
            EXPECT_THAT(through_text, HasSubstr("invalid mode"));
            EXPECT_EQ(through_text, line_value(r.output, "direct_error"));
        }
    }
}

TEST(FirstCall, NullNameStillLooksUpTheNextDlopen) {
    const auto r = probe_run({"first-null", "0x102"}, preloaded(interposer + ":" + recorder));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "calls=1 file=null mode=0x102 handle=same\n");
}

TEST(FirstCall, ThreadsRacingTheLookupEachArriveWithTheirOwnMode) {
    for (unsigned round = 0; round < 20; ++round) {
        const auto r = probe_run({"race", "64", std::to_string(round)},
                                 preloaded(interposer + ":" + recorder));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_EQ(r.signal, 0) << r.output;
        ASSERT_EQ(r.output, "calls=64 threads=64 wrong=0 unmatched=0 missing=0\n") << "round " << round;
    }
}

TEST(Lookup, MadeOnceForManyCalls) {
    SKIP_IF_RUNTIME_NEEDS_DLSYM();
    const auto r = probe_run({"lookups", "5", "libm.so.6"}, preloaded(interposer + ":" + shadow));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "results=handle,handle,handle,handle,handle lookups=1\n");
}

TEST(Lookup, NoNextDlopenFailsTheCallAndIsTriedAgain) {
    SKIP_IF_RUNTIME_NEEDS_DLSYM();
    auto env = preloaded(interposer + ":" + shadow);
    env.emplace_back("LOADINTERPOSER_SHADOW", "null");
    for (const char* name : {"libm.so.6", "libssl.so.3"}) {
        const auto r = probe_run({"lookups", "3", name}, env);
        EXPECT_EQ(r.signal, 0) << "no jump to address zero: " << r.output;
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "results=null,null,null lookups=3\n") << name;
    }
}

// --- Deployment faults ----------------------------------------------------------

// Loaded late with dlopen, the interposer stands after libc: it isolates only
// the calls made through its handle, and the process's own dlopen is libc's.
TEST(DeploymentFaults, LoadedLateItWorksOnlyThroughItsHandle) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const char* scope : {"global", "local"}) {
        const auto via = probe_run({"late", interposer, scope, "via-handle", openssl_fixture}, {});
        EXPECT_EQ(via.exit_code, 0) << via.output;
        EXPECT_EQ(via.output, "global=no consumer=refused clash=2\n") << scope << ", through its handle";
        const auto plain = probe_run({"late", interposer, scope, "plain", openssl_fixture}, {});
        EXPECT_EQ(plain.exit_code, 0) << plain.output;
        EXPECT_EQ(plain.output, "global=yes consumer=loaded clash=1\n") << scope << ", the process's own dlopen";
    }
}

TEST(DeploymentFaults, ConstructorOpeningBeforeMainIsIsolated) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto r = probe_run({"ctor"}, {{"LD_PRELOAD", interposer + ":" + LOADINTERPOSER_CTOR_OPENER},
                                        {"LOADINTERPOSER_CTOR_OPEN", openssl_fixture}});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "ctor_open=ok global=no\n");
}

TEST(DeploymentFaults, ForkedChildOpensIsolated) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const char* when : {"fresh", "after-first-call"}) {
        const auto r = probe_run({"fork-open", when, openssl_fixture}, preloaded(interposer));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "global=no consumer=refused clash=2\nchild=ok\n") << when;
    }
}

// --- Stress ------------------------------------------------------------------

// Many fresh processes at once, each with many threads racing its first
// dlopen calls, each thread with its own name and mode.
TEST(Stress, FirstCallRaceInManyConcurrentProcesses) {
    constexpr unsigned spawners = 12;
    constexpr unsigned rounds = 8;
    std::vector<std::string> failures[spawners];
    {
        std::vector<std::jthread> pool;
        for (unsigned s = 0; s < spawners; ++s) {
            pool.emplace_back([s, &failures] {
                for (unsigned round = 0; round < rounds; ++round) {
                    const std::string seed = std::to_string(1000 + s * rounds + round);
                    const auto r = probe_run({"race", "96", seed}, preloaded(interposer + ":" + recorder));
                    if (r.exit_code != 0 || r.output != "calls=96 threads=96 wrong=0 unmatched=0 missing=0\n")
                        failures[s].push_back("seed " + seed + ": " + r.output);
                }
            });
        }
    }
    for (const auto& f : failures) EXPECT_THAT(f, testing::IsEmpty());
}

// A known limit, kept visible: a deep-bound library binds its own dlopen
// reference in its own scope first, where libc defines it, so the opens it
// makes itself never reach the interposer.
TEST(KnownLimits, DlopenFromInsideADeepBoundLibraryGoesStraightToLibc) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto r = probe_run({"inner-open", LOADINTERPOSER_INNER_LOADER, openssl_fixture}, preloaded(interposer));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "global=yes\n") << "the OpenSSL-named target kept RTLD_GLOBAL";
}

}  // namespace
