// SPDX-License-Identifier: MIT
// What the files of the report's unit tests export: made-up paths from a
// table and a rule on their names, so that findings do not depend on this
// machine's files, and the fixtures built for the tests from their real files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "configured.hpp"
#include "file_facts.hpp"

class test_facts final : public report::file_facts_source {
public:
    const report::file_facts* get(std::string_view path) override {
        if (const auto* f = table.get(path)) return f;
        if (path.substr(0, configured::build_dir.size()) == configured::build_dir) return disk.get(path);
        const std::string name(std::filesystem::path(path).filename());
        if (name.empty()) return nullptr;
        auto& f = table.entries[std::string(path)];
        f.defines_dlopen = name == "libc.so.6" || name == "libdl.so.2" || name == "libloadinterposer.so";
        f.imports_dlsym = name == "libloadinterposer.so";
        if (name.rfind("libssl.so", 0) == 0 || name.rfind("libcrypto.so", 0) == 0) {
            f.soname = name;
            f.openssl_export = name.rfind("libssl", 0) == 0 ? "SSL_CTX_new" : "OPENSSL_init_crypto";
            if (name.rfind("libssl", 0) == 0) f.needed = {"libcrypto" + name.substr(6)};
        }
        return &f;
    }

    // One for the whole test program; node, named by the loader as it was
    // started, exports its own OpenSSL.
    static test_facts& shared() {
        static test_facts f = [] {
            test_facts t;
            t.table.entries["node"].openssl_export = "OPENSSL_init_crypto";
            return t;
        }();
        return f;
    }

    report::facts_table table;
    report::elf_files disk;
};
