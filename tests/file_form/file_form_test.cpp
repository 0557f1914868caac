// SPDX-License-Identifier: MIT
// Properties of the built libloadinterposer.so, read from the file itself with
// binutils. One property per test; where a property is a set (needed
// libraries, exports, imports, version needs) the whole set is compared, so an
// extra entry fails too.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/readelf.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Checks the built interposer's header, dynamic section, segments and symbols through one shared
// elf::file, and dlopen's instructions through objdump. It then runs a host program to see how the
// library behaves when loaded, and opens patched copies of it whose imports cannot be resolved;
// the built file itself is not changed. The path is defined before lib because lib is constructed
// from it. The tests share only constants, so none depends on another having run.
const std::string library = elf::file_under_test(configured::interposer);
const elf::file lib{configured::readelf, library};

TEST(FileHeader, Elf64LittleEndianX86_64SharedObject) {
    EXPECT_EQ(lib.header_field("Class"), "ELF64");
    EXPECT_EQ(lib.header_field("Data"), "2's complement, little endian");
    EXPECT_EQ(lib.header_field("Machine"), "Advanced Micro Devices X86-64");
    EXPECT_EQ(lib.header_field("Type"), "DYN (Shared object file)");
}

TEST(Dynamic, NoSoname) { EXPECT_THAT(lib.dynamic_values("SONAME"), IsEmpty()); }

TEST(Dynamic, NeededLibrariesExactlyInOrder) {
    // ElementsAre compares the order as well as the set. The loader adds needed libraries to the
    // search scope in this order, so a swap could change which one answers a lookup first.
    EXPECT_THAT(lib.dynamic_values("NEEDED"),
                ElementsAre("Shared library: [libdl.so.2]", "Shared library: [libc.so.6]",
                            "Shared library: [libpthread.so.0]"));
}

TEST(Dynamic, RpathIsOriginThenBase64AndNoRunpath) {
    // $ORIGIN is stored unexpanded and becomes the library's own directory at load time: a copy in
    // /opt/a is searched for in /opt/a first, then in /opt/a/../Base64.
    EXPECT_THAT(lib.dynamic_values("RPATH"), ElementsAre("Library rpath: [$ORIGIN:$ORIGIN/../Base64]"));
    // The loader ignores an object's RPATH when the object also has a RUNPATH, so a RUNPATH here
    // would switch off the entry checked above.
    EXPECT_THAT(lib.dynamic_values("RUNPATH"), IsEmpty());
}

TEST(Dynamic, ImmediateBinding) {
    EXPECT_THAT(lib.dynamic_values("BIND_NOW"), ElementsAre(""));
    // The whole string is compared, so any further flag beside NOW fails as well.
    EXPECT_THAT(lib.dynamic_values("FLAGS_1"), ElementsAre("Flags: NOW"));
}

TEST(Dynamic, NoTextRelocations) {
    EXPECT_THAT(lib.dynamic_values("TEXTREL"), IsEmpty());
    // Text relocations can be announced by a tag of their own or by a bit in FLAGS, so both are
    // looked at. Without a FLAGS entry the loop has nothing to check.
    for (const auto& flags : lib.dynamic_values("FLAGS")) EXPECT_THAT(flags, Not(HasSubstr("TEXTREL")));
}

TEST(Dynamic, BothHashTables) {
    EXPECT_THAT(lib.dynamic_values("HASH"), testing::SizeIs(1));
    EXPECT_THAT(lib.dynamic_values("GNU_HASH"), testing::SizeIs(1));
    // The loader finds the tables through the dynamic tags, while tools go by section names, so
    // each table is checked both ways.
    EXPECT_TRUE(lib.find_section(".hash").has_value());
    EXPECT_TRUE(lib.find_section(".gnu.hash").has_value());
}

// The init and fini arrays hold only the platform's standard entries: the
// library runs nothing of its own at load or unload.
TEST(Dynamic, NoInitialiserOrFinaliserOfItsOwn) {
    // Eight bytes hold one pointer on x86-64, hence one entry per array. A constructor added to
    // the library would bring a second entry and a size of 16.
    EXPECT_THAT(lib.dynamic_values("INIT_ARRAYSZ"), ElementsAre("8 (bytes)"));
    EXPECT_THAT(lib.dynamic_values("FINI_ARRAYSZ"), ElementsAre("8 (bytes)"));
}

// The loader makes this segment read-only once relocation is done. The whole .got can lie inside
// it because binding is immediate: no entry is left to be written at a function's first call.
TEST(Segments, RelroCoversInitFiniDynamicAndGot) {
    std::vector<std::vector<std::string>> relro;
    for (const auto& s : lib.segments())
        if (s.type == "GNU_RELRO") relro.push_back(s.sections);
    // Fatal, because relro[0] is read next and does not exist when the segment is missing.
    ASSERT_EQ(relro.size(), 1u);
    const std::set<std::string> covered(relro[0].begin(), relro[0].end());
    for (const char* name : {".init_array", ".fini_array", ".dynamic", ".got"})
        EXPECT_TRUE(covered.count(name)) << name << " outside PT_GNU_RELRO";
}

TEST(Segments, StackReadWriteNotExecutable) {
    std::vector<std::string> stack_flags;
    for (const auto& s : lib.segments())
        if (s.type == "GNU_STACK") stack_flags.push_back(s.flags);
    // A missing GNU_STACK header leaves the list empty and fails too, as it should: on x86-64 its
    // absence counts as a request for an executable stack.
    EXPECT_THAT(stack_flags, ElementsAre("RW"));
}

std::string describe(const elf::symbol& s) {
    return s.name + (s.version.empty() ? "" : "@" + s.version) + " " + s.type + " " + s.bind + " " +
           s.visibility;
}

// Without a version, the one definition can answer references that ask for different glibc
// versions of dlopen.
TEST(Symbols, OnlyDlopenIsDefinedUnversioned) {
    std::set<std::string> defined;
    for (const auto& s : lib.symbols(".dynsym"))
        if (s.ndx != "UND") defined.insert(describe(s));
    EXPECT_EQ(defined, (std::set<std::string>{"dlopen FUNC GLOBAL DEFAULT"}));
}

TEST(Symbols, NoVersionDefinitions) {
    EXPECT_FALSE(lib.find_section(".gnu.version_d").has_value());
    EXPECT_THAT(lib.dynamic_values("VERDEF"), IsEmpty());
}

// Unversioned weak references that the platform's start files bring in.
const std::set<std::string> start_file_references = {
    "__gmon_start__ NOTYPE WEAK DEFAULT",
    "_ITM_deregisterTMCloneTable NOTYPE WEAK DEFAULT",
    "_ITM_registerTMCloneTable NOTYPE WEAK DEFAULT",
};

TEST(Symbols, ImportsAreExactlyDlsymStrstrAndCxaFinalize) {
    std::set<std::string> imports;
    for (const auto& s : lib.symbols(".dynsym")) {
        if (s.ndx != "UND") continue;
        const std::string d = describe(s);
        // The start-file references are dropped, not required, so a toolchain that omits them
        // passes too. They are matched by the full description: a strong __gmon_start__ would stay
        // in the set and fail.
        if (!start_file_references.count(d)) imports.insert(d);
    }
    EXPECT_EQ(imports, (std::set<std::string>{"dlsym@GLIBC_2.2.5 FUNC GLOBAL DEFAULT",
                                              "strstr@GLIBC_2.2.5 FUNC GLOBAL DEFAULT",
                                              "__cxa_finalize@GLIBC_2.2.5 FUNC WEAK DEFAULT"}));
}

TEST(Symbols, EachImportComesFromItsLibrary) {
    const auto needs = lib.version_needs();
    // Inverts the version needs. Both libraries supply a version named GLIBC_2.2.5, so the name
    // alone cannot tell them apart; the index that a symbol shares with its version need can.
    std::map<int, std::string> file_of_index;
    for (const auto& [file, versions] : needs)
        for (const auto& [name, index] : versions) file_of_index[index] = file;
    std::map<std::string, std::string> from;
    // Undefined symbols with a negative index are skipped. An index that no version need lists
    // yields an empty file name, which fails the comparison below.
    for (const auto& s : lib.symbols(".dynsym"))
        if (s.ndx == "UND" && s.version_index >= 0) from[s.name] = file_of_index[s.version_index];
    EXPECT_EQ(from, (std::map<std::string, std::string>{
                        {"dlsym", "libdl.so.2"}, {"strstr", "libc.so.6"}, {"__cxa_finalize", "libc.so.6"}}));
}

TEST(Symbols, VersionNeedsAreExactlyGlibc225FromLibcAndLibdl) {
    std::map<std::string, std::set<std::string>> needs;
    for (const auto& [file, versions] : lib.version_needs())
        for (const auto& [name, index] : versions) needs[file].insert(name);
    // A newer version here would make the loader refuse the library on an older glibc.
    // libpthread.so.0 is a needed library but has no entry, because no symbol is bound to a
    // version from it.
    EXPECT_EQ(needs, (std::map<std::string, std::set<std::string>>{{"libc.so.6", {"GLIBC_2.2.5"}},
                                                                    {"libdl.so.2", {"GLIBC_2.2.5"}}}));
}

TEST(Symbols, SlotIsALocalObjectUnderItsOwnName) {
    std::vector<std::string> slots;
    // The slot is local, so it can only be found in .symtab. Stripping removes that table, and a
    // stripped library fails here.
    for (const auto& s : lib.symbols(".symtab"))
        if (s.name == "dlopen_libc") slots.push_back(s.type + " " + s.bind);
    EXPECT_THAT(slots, ElementsAre("OBJECT LOCAL"));
    // A dynamic symbol of this name would be visible to other objects, which could then bind to
    // the slot or supply their own in its place.
    for (const auto& s : lib.symbols(".dynsym")) EXPECT_NE(s.name, "dlopen_libc");
}

// --- Machine code ----------------------------------------------------------

// The instructions of one function, as "mnemonic operands  # annotation".
std::vector<std::string> instructions_of(const std::string& function) {
    const auto listing = process::run(
        {configured::objdump, "-d", "--no-show-raw-insn", "--disassemble=" + function, library});
    EXPECT_EQ(listing.exit_code, 0) << listing.output;
    std::vector<std::string> result;
    // Instruction lines have an address, a colon and a tab, as in "1139:", tab, "jmp *%rax". The
    // heading with the function's name has no tab after its colon and is passed over, so a
    // function that is not found gives an empty result.
    const std::regex insn(R"(^\s*[0-9a-f]+:\t(.*)$)");
    for (const auto& line : files::lines_of(listing.output)) {
        std::smatch m;
        if (std::regex_match(line, m, insn)) result.push_back(m[1]);
    }
    return result;
}

// The platform attributes a dlopen call to the object holding the return
// address, so the hand-off to the next dlopen must be a jump: a call would
// make the interposer the caller and its run path the one searched.
TEST(MachineCode, HandOffIsAnIndirectJumpNeverACall) {
    const auto code = instructions_of("dlopen");
    ASSERT_FALSE(code.empty()) << "no dlopen in " << library;

    // Only a jump through a bare register counts as the hand-off. Ordinary branches inside the
    // function, which name an address, do not.
    const std::regex register_jump(R"(^jmp\s+\*%r[a-z0-9]+\s*$)");
    const std::regex register_call(R"(^call\s+\*%)");
    // The annotation must name the import with its version, as it does for a call through its GOT
    // entry. A call through a PLT stub is shown as <strstr@plt>, does not match, and fails the
    // check in the loop.
    const std::regex import_call(R"(^call\s+.*<(strstr|dlsym)@GLIBC_2\.2\.5>$)");
    int jumps = 0;
    for (const std::string& insn : code) {
        if (std::regex_search(insn, register_jump)) ++jumps;
        EXPECT_FALSE(std::regex_search(insn, register_call)) << "hand-off made as a call: " << insn;
        if (insn.rfind("call", 0) == 0) {
            EXPECT_TRUE(std::regex_search(insn, import_call))
                << "dlopen calls only strstr and dlsym: " << insn;
        }
    }
    EXPECT_EQ(jumps, 1) << "one indirect jump, the hand-off";
}

// --- Loading -----------------------------------------------------------------

// glibc reports "(lazy)" for every object whose PLT it leaves to be bound on
// first call; the interposer must never be one.
TEST(Loading, RelocatedImmediatelyEvenWhenTheProcessBindsLazily) {
    // LD_DEBUG=reloc makes the loader print a line for each object it relocates. The host also
    // opens a fixture linked for lazy binding, to provide a line that is known to be lazy.
    const auto r = process::run({configured::lazy_open_host, "open", configured::lazily_bound},
                                {{"LD_PRELOAD", library}, {"LD_DEBUG", "reloc"}});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> ours;
    // Guards against an empty proof: if the whole process were bound at once, as with LD_BIND_NOW
    // set, no line would say "(lazy)" and the interposer would pass without showing anything.
    bool fixture_lazy = false;
    const std::string fixture = std::filesystem::path(configured::lazily_bound).filename();
    for (const auto& line : files::lines_of(r.output)) {
        if (line.find("relocation processing: ") == std::string::npos) continue;
        if (line.find("libloadinterposer.so") != std::string::npos) ours.push_back(line);
        if (line.find(fixture) != std::string::npos && line.find("(lazy)") != std::string::npos) {
            fixture_lazy = true;
        }
    }
    ASSERT_TRUE(fixture_lazy) << "baseline: the lazily linked fixture, opened lazily, binds lazily\n" << r.output;
    // Every process that preloads it reports it, so there may be more than one
    // line (under valgrind, the launcher's too); none may be lazy.
    ASSERT_FALSE(ours.empty()) << r.output;
    for (const auto& line : ours) EXPECT_THAT(line, Not(HasSubstr("(lazy)")));
}

// A copy of the library with one import renamed to a symbol nobody defines.
std::string copy_with_import_renamed(const std::string& name, const std::filesystem::path& dir) {
    std::string bytes = files::bytes(library);
    const auto dynstr = lib.find_section(".dynstr");
    if (!dynstr) return {};
    // The NUL on each side makes the match a whole table entry, not the tail of a longer name. The
    // first one is built by count because a "\0" literal would convert to an empty string.
    const std::string needle = std::string(1, '\0') + name + '\0';
    const auto at = bytes.find(needle, dynstr->offset - 1);
    // The search runs to the end of the file, so a match that ends beyond .dynstr is rejected. The
    // empty result tells the caller that nothing was patched.
    if (at == std::string::npos || at + needle.size() > dynstr->offset + dynstr->size) return {};
    // The match starts at the leading NUL, so the last letter is at + name.size(): for "dlsym"
    // that is at + 5, giving "dlsyQ". The length stays the same, so every offset in the file still
    // holds.
    bytes[at + name.size()] = 'Q';  // last letter of the name
    const auto path = dir / ("renamed-" + name + "-libloadinterposer.so");
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the caller opens the copy.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Each parameter pairs an import's name with whether its reference is strong. An undefined strong
// reference is an error for the loader, while a weak one resolves to zero.
class UnresolvableImport
    : public testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(UnresolvableImport, StrongFailsTheLoadWeakDoesNot) {
    const auto [name, strong] = GetParam();
    const files::temporary_directory dir("file-form");
    ASSERT_FALSE(dir.path().empty());
    const std::string copy = copy_with_import_renamed(name, dir.path());
    ASSERT_FALSE(copy.empty()) << name << " not found in .dynstr";

    const auto r = process::run({configured::lazy_open_host, "open", copy});
    // The host exits with 0 whether or not the open succeeds, so the outcome is read from its
    // output.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string renamed = name;
    renamed.back() = 'Q';
    if (strong) {
        EXPECT_THAT(r.output, HasSubstr("open=fail"));
        // Naming the altered symbol shows that the load failed for this import and for no other
        // reason, such as a damaged copy.
        EXPECT_THAT(r.output, HasSubstr("undefined symbol: " + renamed));
    } else {
        EXPECT_EQ(r.output, "open=ok\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Imports, UnresolvableImport,
                         testing::Values(std::make_tuple("dlsym", true), std::make_tuple("strstr", true),
                                         std::make_tuple("__cxa_finalize", false)),
                         [](const auto& param) {
                             std::string n = std::get<0>(param.param);
                             // GoogleTest advises against underscores in test names, so
                             // "__cxa_finalize" becomes "cxafinalize". std::remove only moves the
                             // kept characters forward; erase cuts off what is left behind them.
                             n.erase(std::remove(n.begin(), n.end(), '_'), n.end());
                             return n;
                         });

}  // namespace
