// SPDX-License-Identifier: MIT
// The platform's contract holds through the interposer: a null name is the
// main program, and a mode the platform rejects fails with its own text.

#include <cstdio>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/keyvalue.hpp"
#include "support/model.hpp"
#include "support/placements.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::EndsWith;
using testing::HasSubstr;

const placement::host host{configured::contract_host, configured::contract_host_linked};

TEST(PlatformContract, NullNameGivesTheMainProgramHandle) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    for (const auto& c : placement::contexts()) {
        const auto r = placement::run(host, c, {"self"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "main_map=yes\nexe_symbol=yes\nlibc=" + c.pair.runs_under.version + "\n") << c.what();
    }
}

// The process really runs on the release's C library, and the interposer's
// dlsym, bound at GLIBC_2.2.5, resolves there: in libdl.so.2 before glibc
// 2.34, in libc.so.6 from 2.34 on.
TEST(PlatformContract, DlsymResolvesInTheReleasesOwnLibrary) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    const std::regex binding(R"(binding file \S*libloadinterposer\.so \[0\] to (\S+) \[0\]: normal symbol `dlsym' \[GLIBC_2\.2\.5\])");
    for (const auto& c : placement::contexts()) {
        const auto r = placement::run(host, c, {"self"}, {{"LD_DEBUG", "bindings"}});
        EXPECT_EQ(keyvalue::value(r.output, "libc"), c.pair.runs_under.version) << c.what();
        std::string target;
        for (const auto& line : files::lines_of(r.output)) {
            std::smatch m;
            if (std::regex_search(line, m, binding)) target = m[1];
        }
        const bool split = c.pair.runs_under.version < "2.34";
        EXPECT_THAT(target, EndsWith(split ? "/libdl.so.2" : "/libc.so.6")) << c.what() << "\n" << r.output;
    }
}

TEST(PlatformContract, RejectedModeFailsWithThePlatformsText) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    // Neither RTLD_LAZY nor RTLD_NOW: the platform refuses it. For the OpenSSL
    // name the rewrite changes two bits and the platform still refuses; the
    // direct call is made with the mode the rule hands on.
    for (const char* name : {"libm.so.6", "libssl.so.3"}) {
        for (const int mode : {0x0, 0x100, 0x1100}) {
            char direct[16];
            std::snprintf(direct, sizeof direct, "0x%x", static_cast<unsigned>(model::handed_on_mode(name, mode)));
            for (const auto& c : placement::contexts()) {
                const auto r = placement::run(host, c, {"bad-mode", name, std::to_string(mode), direct});
                ASSERT_EQ(r.exit_code, 0) << r.output;
                const auto facts = keyvalue::parse(r.output);
                EXPECT_EQ(facts.at("through"), "null") << name << " " << mode << ", " << c.what();
                EXPECT_EQ(facts.at("direct"), "null") << name << " " << mode << ", " << c.what();
                EXPECT_THAT(facts.at("through_error"), HasSubstr("invalid mode")) << c.what();
                EXPECT_EQ(facts.at("through_error"), facts.at("direct_error")) << c.what();
            }
        }
    }
}

}  // namespace
