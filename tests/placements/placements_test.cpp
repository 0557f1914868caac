// SPDX-License-Identifier: MIT
// The placements themselves and the deployment faults around them: every
// linked host really needs the interposer ahead of libc, the system-wide
// preload list works without touching the machine, and the interposer loaded
// late, opening from a constructor before main, and opening in a forked child.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/isolation_outputs.hpp"
#include "support/placements.hpp"
#include "support/readelf.hpp"
#include "support/sanitizer.hpp"

namespace {

const placement::host host{configured::placements_host, configured::placements_host_linked};
using isolation_output::global;
using isolation_output::isolated;

// The DT_NEEDED placement is real only if every linked host needs the
// interposer, by its bare name, ahead of libc.
TEST(Placement, EveryLinkedHostNeedsTheInterposerAheadOfLibc) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    for (const auto& pair : release::selected().pairs) {
        for (const auto& [exe, every_release] : configured::linked_hosts) {
            if (!every_release && !pair.built.root.empty()) continue;
            const elf::file host_file(configured::readelf, pair.built.path(exe));
            EXPECT_TRUE(host_file.needs_before("libloadinterposer.so", "libc.so.6"))
                << host_file.path() << ": " << testing::PrintToString(host_file.needed());
        }
    }
}

// /etc/ld.so.preload is one of the placements wherever a private mount
// namespace can be made; this test shows the skip where it cannot, and that
// the machine's own /etc is never written.
TEST(Placement, SystemWidePreloadStaysInsideItsMountNamespace) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const bool existed = std::filesystem::exists("/etc/ld.so.preload");
    const auto& sp = placement::system_preload::get();
    if (!sp.unavailable().empty()) GTEST_SKIP() << "/etc/ld.so.preload is not tried: " << sp.unavailable();
    for (const auto& c : placement::contexts()) {
        if (!c.placed->system_wide) continue;
        const auto r = placement::run(host, c, {"fork-open", "fresh", configured::clash_openssl, configured::late_binder});
        EXPECT_EQ(r.output, isolated + "child=ok\n") << c.what();
    }
    EXPECT_EQ(std::filesystem::exists("/etc/ld.so.preload"), existed) << "the machine's /etc was changed";
}

// Loaded late with dlopen, the interposer stands after libc: it isolates only
// the calls made through its handle, and the process's own dlopen is libc's.
TEST(DeploymentFaults, LoadedLateItWorksOnlyThroughItsHandle) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::baselines()) {
        for (const char* scope : {"global", "local"}) {
            const auto via = placement::run(
                host, c, {"late", configured::interposer, scope, "via-handle", configured::clash_openssl, configured::late_binder});
            EXPECT_EQ(via.exit_code, 0) << via.output;
            EXPECT_EQ(via.output, isolated) << scope << ", through its handle, " << c.what();
            const auto plain = placement::run(
                host, c, {"late", configured::interposer, scope, "plain", configured::clash_openssl, configured::late_binder});
            EXPECT_EQ(plain.exit_code, 0) << plain.output;
            EXPECT_EQ(plain.output, global) << scope << ", the process's own dlopen, " << c.what();
        }
    }
}

TEST(DeploymentFaults, ConstructorOpeningBeforeMainIsIsolated) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::baselines()) {
        const auto r = placement::run(host, c, {"ctor"},
                                      {{"LD_PRELOAD", configured::interposer + ":" + configured::ctor_opener},
                                       {"LOADINTERPOSER_CTOR_OPEN", configured::clash_openssl}});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "ctor_open=ok\nglobal=no\n") << c.what();
    }
}

TEST(DeploymentFaults, ForkedChildOpensIsolated) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::contexts()) {
        for (const char* when : {"fresh", "after-first-call"}) {
            const auto r = placement::run(host, c, {"fork-open", when, configured::clash_openssl, configured::late_binder});
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(r.output, isolated + "child=ok\n") << when << ", " << c.what();
        }
    }
}

}  // namespace
