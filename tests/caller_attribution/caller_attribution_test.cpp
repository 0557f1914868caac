// SPDX-License-Identifier: MIT
// The caller's own run path and $ORIGIN decide where a plug-in is found, in
// every context.

#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/placements.hpp"
#include "support/sanitizer.hpp"

namespace {

// Runs a host program that opens a plug-in through libraries with a run path of their own, first
// in the baseline contexts and then in those of placement::contexts(), and compares what it prints
// with the table of searches. The printed id shows whose run path was followed: 42 for the runpath
// library, 43 for the rpath one.
const placement::host host{configured::attribution_host, configured::attribution_host_linked};

struct search {
    const char* kind;
    const char* how;
    const char* expected;
};

const search searches[] = {
    {"runpath", "bare", "plugin=found\nid=42\n"},
    {"runpath", "origin", "plugin=found\nid=42\n"},
    {"rpath", "bare", "plugin=found\nid=43\n"},
    {"rpath", "origin", "plugin=found\nid=43\n"},
};

TEST(CallerAttribution, HostRunPathAndOriginFindThePlugin) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_RUNTIME_WRAPS_DLOPEN();
    for (const search& s : searches) {
        for (const auto& c : placement::baselines()) {
            const auto without = placement::run(host, c, {"plugin", s.kind, s.how});
            // A fatal assertion, because a fixture that fails in its baseline would make the
            // results in the other contexts meaningless.
            ASSERT_EQ(without.output, s.expected) << "fixture baseline, " << s.kind << " " << s.how << ", " << c.what();
        }
        for (const auto& c : placement::contexts()) {
            const auto r = placement::run(host, c, {"plugin", s.kind, s.how});
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(r.output, s.expected) << s.kind << " " << s.how << ", " << c.what();
        }
    }
}

}  // namespace
