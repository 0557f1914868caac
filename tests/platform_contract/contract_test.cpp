// The platform's contract holds through the interposer: a null name is the
// main program, and a mode the platform rejects fails with its own text.

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/keyvalue.hpp"
#include "support/model.hpp"
#include "support/placements.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::HasSubstr;

const placement::host host{fixture::contract_host, fixture::contract_host_linked};

TEST(PlatformContract, NullNameGivesTheMainProgramHandle) {
    for (const auto& way : placement::all()) {
        const auto r = placement::run(host, way, {"self"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "main_map=yes\nexe_symbol=yes\n") << way.what;
    }
}

TEST(PlatformContract, RejectedModeFailsWithThePlatformsText) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    // Neither RTLD_LAZY nor RTLD_NOW: the platform refuses it. For the OpenSSL
    // name the rewrite changes two bits and the platform still refuses; the
    // direct call is made with the mode the rule hands on.
    for (const char* name : {"libm.so.6", "libssl.so.3"}) {
        for (const int mode : {0x0, 0x100, 0x1100}) {
            char direct[16];
            std::snprintf(direct, sizeof direct, "0x%x", static_cast<unsigned>(model::handed_on_mode(name, mode)));
            const auto r = placement::run(host, placement::all().front(),
                                          {"bad-mode", name, std::to_string(mode), direct});
            ASSERT_EQ(r.exit_code, 0) << r.output;
            const auto facts = keyvalue::parse(r.output);
            EXPECT_EQ(facts.at("through"), "null") << name << " " << mode;
            EXPECT_EQ(facts.at("direct"), "null") << name << " " << mode;
            EXPECT_THAT(facts.at("through_error"), HasSubstr("invalid mode"));
            EXPECT_EQ(facts.at("through_error"), facts.at("direct_error"));
        }
    }
}

}  // namespace
