// SPDX-License-Identifier: MIT
// The inspector's layers on their own: the ELF relocation reader against
// binutils' reading of the same real files, and the process reader on a
// real process that ends while it is read.

#include <gnu/libc-version.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "classify.hpp"
#include "configured.hpp"
#include "elf_image.hpp"
#include "live.hpp"
#include "proc.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

std::optional<inspect::elf_image> read_file(const std::string& path) {
    const std::string bytes = files::bytes(path);
    auto r = inspect::read_elf_image(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (!std::holds_alternative<inspect::elf_image>(r)) return std::nullopt;
    return std::get<inspect::elf_image>(std::move(r));
}

// The path a library of this process was mapped from.
std::string mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && live::base_name(line.substr(slash)) == name) return line.substr(slash);
    }
    return {};
}

// Every symbol relocation binutils lists, by type, and the symbols named.
std::map<std::string, std::size_t> readelf_slots(const std::string& path) {
    const auto r = process::run({configured::readelf, "-rW", path});
    const std::regex row(R"(^[0-9a-f]+\s+[0-9a-f]+\s+(R_X86_64_64|R_X86_64_GLOB_DAT|R_X86_64_JUMP_SLOT)\s+[0-9a-f]+\s+\S)");
    std::map<std::string, std::size_t> counts;
    for (const auto& l : files::lines_of(r.output)) {
        std::smatch m;
        if (std::regex_search(l, m, row)) ++counts[m[1]];
    }
    return counts;
}

TEST(InspectLayers, RelocationSlotsAsBinutilsListsThem) {
    const std::vector<std::string> files = {configured::interposer, mapped("libc.so.6"), configured::tls_addon,
                                            configured::opener};
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        const auto image = read_file(path);
        ASSERT_TRUE(image) << "not read";
        std::map<std::string, std::size_t> counts;
        for (const auto& s : image->slots) {
            ASSERT_LT(s.symbol, image->symbol_names.size());
            counts[s.kind == inspect::slot_kind::absolute64 ? "R_X86_64_64"
                   : s.kind == inspect::slot_kind::glob_dat ? "R_X86_64_GLOB_DAT"
                                                            : "R_X86_64_JUMP_SLOT"]++;
        }
        EXPECT_EQ(counts, readelf_slots(path));
    }
    const auto interposer = read_file(configured::interposer);
    ASSERT_TRUE(interposer);
    EXPECT_TRUE(interposer->facts.defines_dlopen);
    EXPECT_TRUE(interposer->facts.imports_dlsym);
    EXPECT_EQ(interposer->facts.openssl_export, "");
    const auto libc = read_file(mapped("libc.so.6"));
    ASSERT_TRUE(libc);
    EXPECT_EQ(libc->facts.soname, "libc.so.6");
    EXPECT_EQ(libc->glibc_release, gnu_get_libc_version());
    EXPECT_FALSE(libc->facts.imports_dlsym);
}

TEST(InspectLayers, WhatIsNotA64BitObjectIsSaid) {
    std::string elf = files::bytes(configured::interposer);
    struct bad_case {
        const char* what;
        std::string bytes;
        inspect::elf_problem problem;
    };
    std::string thirty_two = elf;
    thirty_two[4] = 1;  // ELFCLASS32
    std::string cut = elf.substr(0, 200);  // headers that point past the end
    const bad_case cases[] = {
        {"not ELF", "#!/bin/sh\n", inspect::elf_problem::not_elf},
        {"32-bit", thirty_two, inspect::elf_problem::foreign_class},
        {"cut short", cut, inspect::elf_problem::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = inspect::read_elf_image(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
        ASSERT_TRUE(std::holds_alternative<inspect::elf_problem>(r));
        EXPECT_EQ(std::get<inspect::elf_problem>(r), c.problem);
    }
}

// An object of a made-up snapshot: its image spans 64 KiB from its base.
inspect::object object(std::string path, std::uint64_t base, std::shared_ptr<inspect::elf_image> i,
                       std::vector<std::uint64_t> values = {}) {
    inspect::object o;
    o.path = std::move(path);
    o.base = base;
    o.low = base;
    o.high = base + 0x10000;
    o.image = std::move(i);
    o.slot_values = std::move(values);
    return o;
}

// Where each slot points decides what it counts as: a table of objects and
// slot values, as a snapshot holds them, and the counts that follow. Its own
// OpenSSL is what answers the names it needs, first in its namespace's order
// (here the copy under /opt/app, ahead of the system's).
TEST(InspectLayers, EachReferenceCountsWhereItPoints) {
    using inspect::slot_kind;
    const auto image = [](std::string soname, std::vector<inspect::symbol_slot> slots,
                          std::vector<std::string> needed = {}) {
        auto i = std::make_shared<inspect::elf_image>();
        i->needed = std::move(needed);
        i->loads.push_back({0, 0x10000, 0, 0x10000, 0});
        i->facts.soname = std::move(soname);
        i->symbol_names = {"a", "b", "c", "d", "e"};
        i->slots = std::move(slots);
        return i;
    };
    inspect::snapshot s;
    s.program = "/usr/bin/host";
    s.objects.push_back(object("/usr/bin/host", 0x100000, image("", {})));
    s.objects.push_back(object("/usr/lib/libc.so.6", 0x200000, image("libc.so.6", {})));
    s.objects.push_back(object("/opt/app/libcrypto.so.3", 0x300000, image("libcrypto.so.3", {})));
    s.objects.push_back(object("/opt/app/libssl.so.3", 0x400000,
                               image("libssl.so.3",
                                     {
                                         {0x10, slot_kind::glob_dat, 0, 0, false},    // its own libcrypto
                                         {0x18, slot_kind::glob_dat, 1, 0, false},    // libc
                                         {0x20, slot_kind::jump_slot, 2, 0x500, false},  // still its PLT stub
                                         {0x28, slot_kind::glob_dat, 3, 0, false},    // another copy
                                         {0x30, slot_kind::absolute64, 3, 0, true},   // the same lookup again
                                         {0x38, slot_kind::glob_dat, 4, 0, false},    // no object holds it
                                     },
                                     {"libcrypto.so.3", "libc.so.6"}),
                               {0x300010, 0x200010, 0x400500, 0x600010, 0x600020, 0x900000}));
    s.objects.push_back(object("/usr/lib/libcrypto.so.3", 0x600000, image("libcrypto.so.3", {})));
    s.objects.push_back(object("/opt/app/ossl-modules/legacy.so", 0x700000,
                               image("", {{0x10, slot_kind::glob_dat, 0, 0, false},
                                          {0x18, slot_kind::glob_dat, 1, 0, false}},
                                     {"libcrypto.so.3"}),
                               {0x300020, 0x600030}));
    const auto f = inspect::classify(s);
    EXPECT_EQ(f.own_verdict, report::verdict::clash);
    ASSERT_EQ(f.images.size(), 1u);
    std::map<std::string, const report::library*> by_path;
    for (const auto& l : f.images[0].libraries) by_path[l.path] = &l;
    ASSERT_EQ(by_path.size(), 4u) << "the two libcrypto copies, libssl and the module";
    const auto& ssl = *by_path.at("/opt/app/libssl.so.3");
    EXPECT_EQ(ssl.state, report::library_state::clash);
    EXPECT_FALSE(ssl.module);
    ASSERT_TRUE(ssl.bindings);
    EXPECT_EQ(ssl.bindings->own, 1u);
    EXPECT_EQ(ssl.bindings->libc, 1u);
    EXPECT_EQ(ssl.bindings->not_yet_bound, 1u);
    EXPECT_EQ(ssl.bindings->other_copies, (std::map<std::string, std::uint64_t>{{"/usr/lib/libcrypto.so.3", 1}}));
    const auto& module = *by_path.at("/opt/app/ossl-modules/legacy.so");
    EXPECT_TRUE(module.module);
    EXPECT_EQ(module.state, report::library_state::clash);
    EXPECT_EQ(module.bindings->own, 1u) << "the libcrypto that answers the name it needs";
    EXPECT_EQ(module.bindings->other_copies.size(), 1u);
    EXPECT_EQ(by_path.at("/opt/app/libcrypto.so.3")->state, report::library_state::own_copy);
    EXPECT_EQ(f.images[0].interposer.reason, report::inactive_reason::not_mapped);
}

// What counts as its own is what its own dependency chain provides, and what
// counts as another copy is found by the references: a renamed OpenSSL pair
// binds only itself; an object that answers a symbol its own libcrypto also
// defines is another copy though it exports none of OpenSSL's marker names;
// the vDSO is libc; an object named like libc that exports OpenSSL is not.
TEST(InspectLayers, OwnOpensslIsWhatItsDependencyChainProvides) {
    using inspect::slot_kind;
    const auto image = [](std::string soname, std::vector<std::string> names, std::vector<std::string> defines,
                          std::string openssl_export = "", std::vector<std::string> needed = {}) {
        auto i = std::make_shared<inspect::elf_image>();
        i->needed = std::move(needed);
        i->loads.push_back({0, 0x10000, 0, 0x10000, 0});
        i->facts.soname = std::move(soname);
        i->facts.openssl_export = std::move(openssl_export);
        for (std::uint32_t k = 0; k < names.size(); ++k) i->slots.push_back({0x10 + 8u * k, slot_kind::glob_dat, k, 0, false});
        i->symbol_names = std::move(names);
        for (const auto& d : defines) i->defined.push_back(inspect::symbol_hash(d));
        std::sort(i->defined.begin(), i->defined.end());
        return i;
    };
    inspect::snapshot s;
    s.program = "/usr/bin/host";
    s.objects.push_back(object("/usr/bin/host", 0x100000, image("", {}, {})));
    s.objects.push_back(object("/usr/lib/libc.so.6", 0x200000, image("libc.so.6", {}, {"malloc"})));
    inspect::object vdso;
    vdso.path = "linux-vdso.so.1";
    vdso.vdso = true;
    vdso.low = 0x280000;
    vdso.high = 0x282000;
    s.objects.push_back(vdso);
    // A renamed pair: libtls.so needs libtlscrypto.so; both export OpenSSL.
    s.objects.push_back(object("/opt/vendor/libtlscrypto.so", 0x300000,
                               image("libtlscrypto.so", {}, {"EVP_x", "OPENSSL_init_crypto"}, "OPENSSL_init_crypto")));
    s.objects.push_back(object("/opt/vendor/libtls.so", 0x400000,
                               image("libtls.so", {"EVP_x", "malloc", "clock_gettime"}, {"SSL_CTX_new"}, "SSL_CTX_new",
                                     {"libtlscrypto.so", "libc.so.6"}),
                               {0x300010, 0x200010, 0x280010}));
    // The system's pair, whose libssl takes one symbol from a partial copy
    // and one from an object named like libc that exports OpenSSL.
    s.objects.push_back(object("/usr/lib/libcrypto.so.3", 0x500000,
                               image("libcrypto.so.3", {}, {"EVP_x", "EVP_y", "OPENSSL_init_crypto"},
                                     "OPENSSL_init_crypto")));
    s.objects.push_back(object("/opt/plugin/libpartial.so", 0x600000, image("libpartial.so", {}, {"EVP_x"})));
    s.objects.push_back(object("/opt/plugin/libc.so.7", 0x700000,
                               image("libc.so.7", {}, {"EVP_y"}, "OPENSSL_init_crypto")));
    s.objects.push_back(object("/usr/lib/libssl.so.3", 0x800000,
                               image("libssl.so.3", {"EVP_x", "EVP_y", "malloc"}, {"SSL_CTX_new"}, "SSL_CTX_new",
                                     {"libcrypto.so.3", "libc.so.6"}),
                               {0x600010, 0x700010, 0x200020}));
    const auto f = inspect::classify(s);
    ASSERT_EQ(f.images.size(), 1u);
    std::map<std::string, const report::library*> by_path;
    for (const auto& l : f.images[0].libraries) by_path[l.path] = &l;
    struct expected {
        const char* path;
        report::library_state state;
        std::uint64_t own, libc;
        std::map<std::string, std::uint64_t> other_copies;
    };
    const expected rows[] = {
        {"/opt/vendor/libtls.so", report::library_state::own_copy, 1, 2, {}},
        {"/usr/lib/libssl.so.3", report::library_state::clash, 0, 1,
         {{"/opt/plugin/libpartial.so", 1}, {"/opt/plugin/libc.so.7", 1}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        ASSERT_TRUE(by_path.count(r.path));
        const auto& l = *by_path.at(r.path);
        EXPECT_EQ(l.state, r.state);
        ASSERT_TRUE(l.bindings);
        EXPECT_EQ(l.bindings->own, r.own);
        EXPECT_EQ(l.bindings->libc, r.libc);
        EXPECT_EQ(l.bindings->other_copies, r.other_copies);
    }
}

// A process that ends after it was opened: every later read says so, never
// a wrong value.
TEST(InspectLayers, AProcessThatEndsWhileItIsRead) {
    // The shell itself waits: a program that replaced it while it was read
    // would be another reading.
    live::waiting p({"/bin/sh", "-c", "echo ready; read line"});
    ASSERT_TRUE(p.ready());
    const inspect::process proc(p.pid());
    const std::uint64_t address = proc.maps().front().start;
    (void)proc.read_word(address);
    ASSERT_EQ(kill(p.pid(), SIGKILL), 0);
    for (int i = 0; i < 500 && inspect::start_time(p.pid()) != ""; ++i) usleep(10000);
    try {
        (void)proc.read_word(address);
        ADD_FAILURE() << "read an ended process";
    } catch (const inspect::read_failure& f) {
        EXPECT_EQ(f.reason, report::unseen_reason::exited_mid_read) << f.detail;
    }
}

}  // namespace
