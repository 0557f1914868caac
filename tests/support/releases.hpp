// SPDX-License-Identifier: MIT
// The glibc releases a loader test runs under. Without LOADINTERPOSER_RELEASE
// it is this machine's loader and this build's hosts. The compatibility
// suite sets LOADINTERPOSER_RELEASE to glibc-2.31 or glibc-2.41, whose trees
// the setup tests fetched into configured::compat_dir, and then runs the same
// scenarios under that release's loader, with the hosts and fixtures built
// here and those built against glibc 2.31.
#pragma once

#include <gnu/libc-version.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configured.hpp"

namespace release {

namespace fs = std::filesystem;

struct loader {
    std::string what;                       // "glibc 2.31"
    std::string version;                    // "2.31", as gnu_get_libc_version() says
    std::string ld_so;                      // empty: start programs directly
    std::vector<std::string> library_path;  // the release's own directories
    std::string libssl;                     // the OpenSSL that loads under it
};

// Where a host and its fixtures were built: here, or against another release
// in a tree that mirrors this build's layout.
struct build {
    std::string what;
    std::string root;  // empty: this build

    // A program or fixture of this build, as this build variant has it. A
    // variant that lacks it fails the test: running this build's file in its
    // place would claim what was not run.
    std::string path(const std::string& p) const {
        const std::string tests = configured::build_dir + "/tests/";
        if (root.empty() || p.rfind(tests, 0) != 0) return p;
        const std::string mapped = root + p.substr(configured::build_dir.size());
        if (!fs::exists(mapped)) ADD_FAILURE() << what << " has no " << mapped;
        return mapped;
    }
};

struct pairing {
    loader runs_under;
    build built;
    std::string what() const { return "under " + runs_under.what + ", " + built.what; }
};

inline loader this_machine() {
    return {std::string("glibc ") + gnu_get_libc_version() + " (this machine)", gnu_get_libc_version(), "", {},
            "libssl.so.3"};
}

inline const build here{"built here", ""};

// The first file matching one of the candidates under a root.
inline std::string first_existing(const fs::path& root, const std::vector<std::string>& candidates) {
    for (const auto& c : candidates)
        if (fs::exists(root / c)) return root / c;
    return {};
}

struct selection {
    std::string name;         // glibc-2.31, glibc-2.41, or empty
    std::vector<pairing> pairs;
    std::string unavailable;  // why the release cannot be run, if it cannot
};

inline selection selected() {
    const char* env = std::getenv("LOADINTERPOSER_RELEASE");
    const std::string name = env != nullptr ? env : "";
    if (name.empty()) return {"", {{this_machine(), here}}, ""};

    const fs::path compat = configured::compat_dir;
    const fs::path old_root = compat / "bullseye" / "root";
    const fs::path new_root = compat / "trixie" / "root";
    const build old_build{"built against glibc 2.31", configured::compat_glibc_2_31_build};
    const bool old_fetched = fs::exists(compat / "bullseye" / "complete");
    const bool old_built = fs::exists(old_build.root + "/tests/isolation");
    const loader old_loader{"glibc 2.31", "2.31", first_existing(old_root, {"lib/x86_64-linux-gnu/ld-2.31.so"}),
                            {old_root / "lib/x86_64-linux-gnu", old_root / "usr/lib/x86_64-linux-gnu"},
                            "libssl.so.1.1"};
    const loader new_loader{"glibc 2.41", "2.41",
                            first_existing(new_root, {"usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}),
                            {new_root / "usr/lib/x86_64-linux-gnu"}, "libssl.so.3"};

    if (name == "glibc-2.31") {
        if (!old_fetched || old_loader.ld_so.empty()) return {name, {}, "glibc 2.31 was not fetched"};
        if (!old_built) return {name, {}, "the scenarios were not built against glibc 2.31"};
        return {name, {{old_loader, old_build}, {this_machine(), old_build}}, ""};
    }
    if (name == "glibc-2.41") {
        if (!fs::exists(compat / "trixie" / "complete") || new_loader.ld_so.empty())
            return {name, {}, "glibc 2.41 was not fetched"};
        if (!old_built) return {name, {}, "the scenarios were not built against glibc 2.31"};
        return {name, {{new_loader, here}, {new_loader, old_build}}, ""};
    }
    return {name, {}, "unknown release '" + name + "'"};
}

}  // namespace release
