// SPDX-License-Identifier: MIT
// Isolation against the real loader: the clash fixtures and a real libssl,
// opened with RTLD_NOW | RTLD_GLOBAL in every context.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/isolation_outputs.hpp"
#include "support/keyvalue.hpp"
#include "support/placements.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::StartsWith;

const placement::host host{configured::isolation_host, configured::isolation_host_linked};

using isolation_output::global;
using isolation_output::isolated;

TEST(Isolation, WithoutInterposerTheFixturesGoGlobal) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    // The baseline that makes the other checks meaningful: the fixtures do
    // show global scope and global-first binding when nothing intervenes.
    for (const auto& c : placement::baselines()) {
        for (const std::string& fixture : {configured::clash_openssl, configured::clash_plain}) {
            const auto r = placement::run(host, c, {"isolation", fixture, configured::late_binder});
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(r.output, global) << fixture << ", " << c.what();
        }
    }
}

TEST(Isolation, OpensslNamedLibraryStaysLocalAndBindsDeep) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::contexts()) {
        const auto r = placement::run(host, c, {"isolation", configured::clash_openssl, configured::late_binder});
        EXPECT_EQ(r.exit_code, 0) << c.what() << ": " << r.output;
        EXPECT_EQ(r.output, isolated) << c.what();
    }
}

// Any other library opens as asked: global with RTLD_GLOBAL, local but bound
// through the global scope first with RTLD_LOCAL. An OpenSSL name asked for
// RTLD_LOCAL is still deep-bound.
TEST(Isolation, OtherLibrariesOpenAsAsked) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    using isolation_output::local;
    for (const auto& c : placement::baselines()) {
        const auto r = placement::run(host, c, {"isolation", configured::clash_plain, configured::late_binder, "local"});
        EXPECT_EQ(r.output, local) << "baseline, " << c.what();
    }
    for (const auto& c : placement::contexts()) {
        const auto r = placement::run(host, c, {"isolation", configured::clash_plain, configured::late_binder});
        EXPECT_EQ(r.exit_code, 0) << c.what() << ": " << r.output;
        EXPECT_EQ(r.output, global) << c.what();
        const auto l = placement::run(host, c, {"isolation", configured::clash_plain, configured::late_binder, "local"});
        EXPECT_EQ(l.output, local) << "RTLD_LOCAL, " << c.what();
        if (sanitizer::intercepts_dlopen) continue;
        const auto o = placement::run(host, c, {"isolation", configured::clash_openssl, configured::late_binder, "local"});
        EXPECT_EQ(o.output, isolated) << "OpenSSL name with RTLD_LOCAL, " << c.what();
    }
}

// RTLD_NOLOAD | RTLD_GLOBAL promotes a loaded library into the global scope;
// for an OpenSSL name the interposer clears RTLD_GLOBAL, so it cannot.
TEST(Isolation, NoloadGlobalCannotPromoteAnIsolatedLibrary) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::contexts()) {
        const auto other = placement::run(host, c, {"promote", configured::clash_plain, "local"});
        EXPECT_EQ(other.output, "same=yes\nglobal=yes\n") << "the platform promotes other libraries, " << c.what();
        const auto r = placement::run(host, c, {"promote", configured::clash_openssl, "global"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "same=yes\nglobal=no\n") << c.what();
    }
}

// The release's own libssl, as a host that wants OpenSSL opens it: out of the
// global scope, libcrypto with it, and usable through its handle.
TEST(Isolation, RealLibsslStaysOutOfGlobalScopeAndWorks) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::baselines()) {
        const auto plain = placement::run(host, c, {"openssl", c.pair.runs_under.libssl});
        ASSERT_EQ(plain.exit_code, 0) << c.what() << ": " << plain.output;
        EXPECT_EQ(keyvalue::value(plain.output, "ssl_global"), "yes") << c.what();
    }
    for (const auto& c : placement::contexts()) {
        const auto r = placement::run(host, c, {"openssl", c.pair.runs_under.libssl});
        ASSERT_EQ(r.exit_code, 0) << c.what() << ": " << r.output;
        const auto facts = keyvalue::parse(r.output);
        EXPECT_EQ(facts.at("ssl_global"), "no") << c.what();
        EXPECT_EQ(facts.at("crypto_global"), "no") << "libcrypto comes in under libssl's local scope, " << c.what();
        EXPECT_THAT(facts.at("version"), StartsWith("OpenSSL ")) << c.what();
        EXPECT_EQ(facts.at("tls_context"), "created") << c.what();
    }
}

// A known limit, kept visible: a deep-bound library binds its own dlopen
// reference in its own scope first, where libc defines it, so the opens it
// makes itself never reach the interposer.
TEST(KnownLimits, DlopenFromInsideADeepBoundLibraryGoesStraightToLibc) {
    SKIP_IF_RELEASE_UNAVAILABLE();
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& c : placement::contexts()) {
        const auto r = placement::run(host, c, {"inner-open", configured::inner_loader, configured::clash_openssl});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "inner=ok\nglobal=yes\n") << "the OpenSSL-named target kept RTLD_GLOBAL, " << c.what();
    }
}

}  // namespace
