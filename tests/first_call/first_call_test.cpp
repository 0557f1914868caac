// SPDX-License-Identifier: MIT
// The first call fills the slot, whatever its arguments and however many
// threads make it at once; the lookup is made once, and a lookup that finds
// nothing fails the call as dlopen fails, with the platform's reason.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "race.hpp"
#include "support/keyvalue.hpp"
#include "support/placements.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::HasSubstr;
using testing::IsEmpty;

const placement::host host{configured::first_call_host, configured::first_call_host_linked};
const auto with_recorder = placement::preloaded(configured::interposer + ":" + configured::recorder);
const auto with_shadow = placement::preloaded(configured::interposer + ":" + configured::shadow_dlsym);

// The recorder and the dlsym shadow are preloaded right after the interposer
// by the tests themselves, so these run in the baselines' contexts.

TEST(FirstCall, NullNameStillLooksUpTheNextDlopen) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    for (const auto& c : placement::baselines()) {
        const auto r = placement::run(host, c, {"first-null", "0x102"}, with_recorder);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "calls=1\nfile=null\nmode=0x102\nhandle=same\n") << c.what();
    }
}

TEST(FirstCall, ThreadsRacingTheLookupEachArriveWithTheirOwnMode) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    for (const auto& c : placement::baselines()) {
        for (unsigned round = 0; round < 20; ++round) {
            const auto r = placement::run(host, c, {"race", "64", std::to_string(round)}, with_recorder);
            ASSERT_EQ(r.exit_code, 0) << r.output;
            ASSERT_EQ(r.signal, 0) << r.output;
            ASSERT_THAT(race::problems(r.output, 64), IsEmpty())
                << "round " << round << ", " << c.what() << "\n" << r.output;
        }
    }
}

TEST(Lookup, MadeOnceForManyCalls) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_RUNTIME_NEEDS_DLSYM();
    for (const auto& c : placement::baselines()) {
        const auto r = placement::run(host, c, {"lookups", "5", "libm.so.6"}, with_shadow);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "result=handle\nresult=handle\nresult=handle\nresult=handle\nresult=handle\nlookups=1\n")
            << c.what();
    }
}

// With no next dlopen the call returns null rather than jumping to address
// zero, the reason the lookup left is the one dlerror gives, and the next
// call looks again.
TEST(Lookup, NoNextDlopenFailsTheCallWithTheLookupsReasonAndIsTriedAgain) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_RUNTIME_NEEDS_DLSYM();
    auto env = with_shadow;
    env.emplace_back("LOADINTERPOSER_SHADOW", "null");
    for (const auto& c : placement::baselines()) {
      for (const char* name : {"libm.so.6", "libssl.so.3"}) {
        const auto r = placement::run(host, c, {"lookups", "3", name}, env);
        EXPECT_EQ(r.signal, 0) << "no jump to address zero: " << r.output;
        EXPECT_EQ(r.exit_code, 0) << r.output;
        int nulls = 0;
        for (const auto& line : files::lines_of(r.output)) {
            if (line == "result=null") ++nulls;
            if (line.rfind("error=", 0) == 0) {
                EXPECT_THAT(line, HasSubstr("loadinterposer_shadow_hides_dlopen"));
            }
        }
        EXPECT_EQ(nulls, 3) << r.output;
        EXPECT_EQ(keyvalue::value(r.output, "lookups"), "3") << name << ", " << c.what();
      }
    }
}

}  // namespace
