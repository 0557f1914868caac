// Isolation against the real loader: the clash fixtures and the system's own
// libssl, opened with RTLD_NOW | RTLD_GLOBAL under every placement.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/keyvalue.hpp"
#include "support/placements.hpp"
#include "support/sanitizer.hpp"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

const placement::host host{fixture::isolation_host, fixture::isolation_host_linked};

// What the host reports: whether the library went global, whether a library
// binding its symbols could load after it, and which clash definition won.
const std::string isolated = "global=no\nlate_binder=refused\nclash=2\n";
const std::string global = "global=yes\nlate_binder=loaded\nclash=1\n";

TEST(Isolation, WithoutInterposerTheFixturesGoGlobal) {
    // The baseline that makes the other checks meaningful: the fixtures do
    // show global scope and global-first binding when nothing intervenes.
    for (const std::string& fixture : {fixture::clash_openssl, fixture::clash_plain}) {
        const auto r = placement::run_without(host, {"isolation", fixture, fixture::late_binder});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, global) << fixture;
    }
}

TEST(Isolation, OpensslNamedLibraryStaysLocalAndBindsDeep) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    for (const auto& way : placement::all()) {
        const auto r = placement::run(host, way, {"isolation", fixture::clash_openssl, fixture::late_binder});
        EXPECT_EQ(r.exit_code, 0) << way.what << ": " << r.output;
        EXPECT_EQ(r.output, isolated) << way.what;
    }
}

TEST(Isolation, OtherLibrariesOpenAsAsked) {
    for (const auto& way : placement::all()) {
        const auto r = placement::run(host, way, {"isolation", fixture::clash_plain, fixture::late_binder});
        EXPECT_EQ(r.exit_code, 0) << way.what << ": " << r.output;
        EXPECT_EQ(r.output, global) << way.what;
    }
}

// RTLD_NOLOAD | RTLD_GLOBAL promotes a loaded library into the global scope;
// for an OpenSSL name the interposer clears RTLD_GLOBAL, so it cannot.
TEST(Isolation, NoloadGlobalCannotPromoteAnIsolatedLibrary) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto baseline = placement::run(host, placement::all().front(), {"promote", fixture::clash_plain, "local"});
    EXPECT_EQ(baseline.output, "same=yes\nglobal=yes\n") << "the platform promotes other libraries";
    for (const auto& way : placement::all()) {
        const auto r = placement::run(host, way, {"promote", fixture::clash_openssl, "global"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "same=yes\nglobal=no\n") << way.what;
    }
}

TEST(Isolation, SystemLibsslStaysOutOfGlobalScopeAndWorks) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto plain = process::run({fixture::demo, "libssl.so.3", "plain"});
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_EQ(keyvalue::value(plain.output, "ssl_global"), "yes");

    const auto isolated_run =
        process::run({fixture::demo, "libssl.so.3", "interposed"}, placement::preloaded(fixture::interposer));
    ASSERT_EQ(isolated_run.exit_code, 0) << isolated_run.output;
    const auto facts = keyvalue::parse(isolated_run.output);
    EXPECT_EQ(facts.at("ssl_global"), "no");
    EXPECT_EQ(facts.at("crypto_global"), "no") << "libcrypto comes in under libssl's local scope";
    EXPECT_THAT(facts.at("version"), StartsWith("OpenSSL 3."));
    EXPECT_EQ(facts.at("tls_context"), "created");
}

// A known limit, kept visible: a deep-bound library binds its own dlopen
// reference in its own scope first, where libc defines it, so the opens it
// makes itself never reach the interposer.
TEST(KnownLimits, DlopenFromInsideADeepBoundLibraryGoesStraightToLibc) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto r = placement::run(host, placement::all().front(),
                                  {"inner-open", fixture::inner_loader, fixture::clash_openssl});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "inner=ok\nglobal=yes\n") << "the OpenSSL-named target kept RTLD_GLOBAL";
}

}  // namespace
