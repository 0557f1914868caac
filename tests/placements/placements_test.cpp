// Deployment faults and the less common placements: loaded late with dlopen,
// opening from a constructor before main, and opening in a forked child.

#include <string>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "fixtures.hpp"
#include "support/placements.hpp"
#include "support/readelf.hpp"
#include "support/sanitizer.hpp"

namespace {

const placement::host host{fixture::placements_host, fixture::placements_host_linked};
const std::string isolated = "global=no\nlate_binder=refused\nclash=2\n";
const std::string global = "global=yes\nlate_binder=loaded\nclash=1\n";

// The DT_NEEDED placement is real only if every linked host needs the
// interposer, by its bare name, ahead of libc.
TEST(Placement, EveryLinkedHostNeedsTheInterposerAheadOfLibc) {
    for (const std::string& exe : fixture::linked_hosts) {
        const elf::file host_file(fixture::readelf, exe);
        EXPECT_TRUE(host_file.needs_before("libloadinterposer.so", "libc.so.6"))
            << exe << ": " << testing::PrintToString(host_file.needed());
    }
}

// Loaded late with dlopen, the interposer stands after libc: it isolates only
// the calls made through its handle, and the process's own dlopen is libc's.
TEST(DeploymentFaults, LoadedLateItWorksOnlyThroughItsHandle) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const char* scope : {"global", "local"}) {
        const auto via = placement::run_without(
            host, {"late", fixture::interposer, scope, "via-handle", fixture::clash_openssl, fixture::late_binder});
        EXPECT_EQ(via.exit_code, 0) << via.output;
        EXPECT_EQ(via.output, isolated) << scope << ", through its handle";
        const auto plain = placement::run_without(
            host, {"late", fixture::interposer, scope, "plain", fixture::clash_openssl, fixture::late_binder});
        EXPECT_EQ(plain.exit_code, 0) << plain.output;
        EXPECT_EQ(plain.output, global) << scope << ", the process's own dlopen";
    }
}

TEST(DeploymentFaults, ConstructorOpeningBeforeMainIsIsolated) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto r = placement::run_without(host, {"ctor"},
                                          {{"LD_PRELOAD", fixture::interposer + ":" + fixture::ctor_opener},
                                           {"LOADINTERPOSER_CTOR_OPEN", fixture::clash_openssl}});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "ctor_open=ok\nglobal=no\n");
}

TEST(DeploymentFaults, ForkedChildOpensIsolated) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& way : placement::all()) {
        for (const char* when : {"fresh", "after-first-call"}) {
            const auto r = placement::run(host, way, {"fork-open", when, fixture::clash_openssl, fixture::late_binder});
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(r.output, isolated + "child=ok\n") << way.what << ", " << when;
        }
    }
}

}  // namespace
