// SPDX-License-Identifier: MIT
// The isolation host built with clang's AddressSanitizer (clang builds only):
// its runtime, in the executable, defines dlopen first and hands on to the
// interposer, and the report says so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "launched.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::ContainsRegex;
using testing::HasSubstr;

TEST(Report, ClangAddressSanitizerHostReachesTheInterposer) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto r = launched::with_report({}, {configured::clang_asan_host, "openssl", "libssl.so.3"},
                                         {{"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(r.run.exit_code, 0) << r.run.output;
    EXPECT_THAT(r.report, HasSubstr("  interposer: active (through " + configured::clang_asan_host +
                                    ", which defines dlopen first and hands calls on"))
        << r.report;
    EXPECT_THAT(r.report, ContainsRegex("libssl\\.so\\.3 isolated; opened by ")) << r.report;
}

}  // namespace
