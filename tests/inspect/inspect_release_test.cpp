// SPDX-License-Identifier: MIT
// The inspector on processes that run on each glibc release's own loader:
// a shell started by the release's ld.so, the interposer and an opener
// preloaded, the release's libssl opened at load time. Started as
// `ld.so PROGRAM`, the auxiliary vector names the loader's headers, so the
// link map is found through the loader's own r_debug. glibc 2.35 and later
// also chain the namespaces dlmopen makes (r_debug version 2).

#include <gnu/libc-version.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "live.hpp"
#include "support/releases.hpp"
#include "support/sanitizer.hpp"

namespace {

// A shell of the release where it has one, else this machine's (a newer
// release runs it).
std::string shell_for(const release::loader& l) {
    if (l.version == "2.31") return configured::compat_dir + "/bullseye/root/bin/dash";
    return "/bin/dash";
}

bool at_least(const std::string& version, int major, int minor) {
    int a = 0, b = 0;
    return std::sscanf(version.c_str(), "%d.%d", &a, &b) == 2 && (a > major || (a == major && b >= minor));
}

TEST(InspectRelease, AProcessOnTheReleasesLoader) {
    SKIP_IF_DEEP_BINDING_IS_REFUSED();
    const auto selection = release::selected();
    if (!selection.unavailable.empty()) GTEST_SKIP() << selection.unavailable;
    std::vector<std::string> seen;
    for (const auto& pair : selection.pairs) {
        const auto& l = pair.runs_under;
        if (std::find(seen.begin(), seen.end(), l.what) != seen.end()) continue;  // one run per loader
        seen.push_back(l.what);
        SCOPED_TRACE(l.what);
        std::vector<std::string> argv;
        if (!l.ld_so.empty()) {
            std::string path;
            for (const auto& d : l.library_path) path += (path.empty() ? "" : ":") + d;
            argv = {l.ld_so, "--library-path", path};
        }
        argv.insert(argv.end(), {shell_for(l), "-c", "echo ready; read line"});
        process::environment env{{"LD_PRELOAD", configured::interposer + " " + configured::opener},
                                 {"INSPECT_OPEN", l.libssl}};
        // Before 2.35, r_debug chains no other namespace: an OpenSSL opened
        // into one is mapped where no link map the inspector can read
        // shows it, so the process is not known.
        if (!at_least(l.version, 2, 35)) {
            process::environment hidden = env;
            hidden.emplace_back("INSPECT_DLMOPEN", "1");
            live::waiting h(argv, hidden);
            ASSERT_TRUE(h.ready()) << h.output;
            const auto r = live::inspect({std::to_string(h.pid())});
            EXPECT_EQ(r.run.exit_code, 7) << r.run.err;
            const auto* found = r.process_of(h.pid());
            ASSERT_NE(found, nullptr) << r.run.out;
            EXPECT_EQ((*found)["verdict"], "unknown") << r.run.out;
            ASSERT_EQ((*found)["unseen"].size(), 1u) << r.run.out;
            EXPECT_EQ((*found)["unseen"][0]["reason"], "link_map_mismatch") << r.run.out;
        } else {
            env.emplace_back("INSPECT_DLMOPEN", "1");
        }
        live::waiting p(argv, env);
        ASSERT_TRUE(p.ready()) << p.output;
        EXPECT_EQ(p.output, "ready\n") << "the opener said something";
        const auto r = live::inspect({std::to_string(p.pid())});
        ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
        const auto* found = r.process_of(p.pid());
        ASSERT_NE(found, nullptr) << r.run.out;
        EXPECT_EQ((*found)["glibc_release"], l.version);
        EXPECT_EQ((*found)["verdict"], "no clash") << r.run.out;
        const auto& image = (*found)["images"][0];
        EXPECT_EQ(std::filesystem::weakly_canonical(image["program"].get<std::string>()),
                  std::filesystem::weakly_canonical(shell_for(l)));
        EXPECT_EQ(image["interposer"]["state"], "active") << r.run.out;
        std::vector<long> namespaces;
        for (const auto& lib : image["libraries"]) {
            if (live::base_name(lib["path"]) != l.libssl) continue;
            namespaces.push_back(lib["namespace"].get<long>());
            EXPECT_EQ(lib["state"], "own copy") << r.run.out;
        }
        // The new namespace is seen where r_debug chains it.
        if (at_least(l.version, 2, 35)) {
            EXPECT_THAT(namespaces, testing::UnorderedElementsAre(0, testing::Gt(0))) << r.run.out;
        } else {
            EXPECT_THAT(namespaces, testing::ElementsAre(0)) << r.run.out;
        }
    }
}

}  // namespace
