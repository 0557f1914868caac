// SPDX-License-Identifier: MIT
// What each dlopen call hands on to the next dlopen: the recorder fixture is
// preloaded right after the interposer and stands in for the platform, so the
// exact name pointer and mode that leave the interposer are visible.

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/recorder.h"
#include "support/model.hpp"
#include "support/preload_self.hpp"

namespace {

// Fixed rows with results worked out by hand, independent of the model that the random tests below
// compare with. For example 0x1105 loses 0x100 and gains 0x8, which gives 0x100D.
struct mode_case {
    const char* what;
    // May be null. The literal's address matters as well as its text, since the test checks that
    // the same pointer arrives.
    const char* file;
    int mode;
    int expected;
};

// Modes are written as numbers on purpose: the platform's values are part of
// the contract, and a wrong header would otherwise pass unnoticed.
const mode_case cases[] = {
    {"null name (main program)", nullptr, 0x102, 0x102},
    {"empty name", "", 0x102, 0x102},
    {"full path of versioned libssl, NOW|GLOBAL", "/usr/lib64/libssl.so.1.1", 0x102, 0xA},
    {"versioned libcrypto, LAZY", "libcrypto.so.3", 0x1, 0x9},
    {"bare libssl.so", "libssl.so", 0x102, 0xA},
    {"bare libcrypto.so", "libcrypto.so", 0x101, 0x9},
    {"libssl.so.10", "libssl.so.10", 0x2, 0xA},
    {"libcrypto.so.1.0.0", "libcrypto.so.1.0.0", 0x102, 0xA},
    {"full path of libcrypto", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", 0x101, 0x9},
    {"pattern inside another name", "mylibssl.so", 0x102, 0xA},
    {"pattern in a directory part", "/opt/x/libssl.so.d/plugin.so", 0x102, 0xA},
    {"both patterns, rewritten once", "libssl.so/libcrypto.so", 0x102, 0xA},
    {"look-alike libssl3.so", "libssl3.so", 0x102, 0x102},
    {"upper case", "LIBSSL.SO", 0x102, 0x102},
    {"other TLS library", "libgnutls.so.30", 0x102, 0x102},
    {"libcrypt is not libcrypto", "libcrypt.so.1", 0x102, 0x102},
    {"pattern cut short", "libssl.s", 0x102, 0x102},
    {"pattern cut short at the end", "/lib/libcrypto.s", 0x101, 0x101},
    {"already deep and local", "libssl.so.3", 0xA, 0xA},
    {"no binding mode: only the two bits change", "libssl.so.3", 0x100, 0x8},
    {"mode zero", "libcrypto.so.3", 0x0, 0x8},
    {"NOLOAD|GLOBAL cannot promote", "libssl.so.3", 0x106, 0xE},
    {"NODELETE survives", "libcrypto.so.3", 0x1102, 0x100A},
    {"NOLOAD|NODELETE survive together", "libcrypto.so.3", 0x1105, 0x100D},
    {"unnamed high bits pass", "libssl.so.3", 0x40000102, 0x4000000A},
    {"sign bit passes", "libssl.so.3", static_cast<int>(0x80000102u), static_cast<int>(0x8000000Au)},
    {"every bit set", "libssl.so.3", -1, static_cast<int>(0xFFFFFEFFu)},
    {"every bit set, plain name", "libm.so.6", -1, -1},
    {"plain name keeps GLOBAL", "libm.so.6", 0x102, 0x102},
    {"plain name keeps odd bits", "libz.so.1", 0x40001105, 0x40001105},
};

class HandedOn : public testing::TestWithParam<mode_case> {
protected:
    // Fills the shared pointers once for the whole suite; a null count is caught at the start of
    // each case.
    static void SetUpTestSuite() {
        count = find_recorder_count();
        calls = find_recorder_calls();
    }
    static inline recorder_count_fn count = nullptr;
    static inline recorder_calls_fn calls = nullptr;
};

TEST_P(HandedOn, ExactModeSameNameSameHandle) {
    ASSERT_NE(count, nullptr) << "recorder not preloaded";
    const mode_case& c = GetParam();
    // Taken right before the call, so that it serves as both the baseline for the count and the
    // index of the new record.
    const unsigned before = count();
    void* handle = dlopen(c.file, c.mode);
    ASSERT_EQ(count(), before + 1) << "exactly one call reaches the next dlopen";
    const recorded_call& got = calls()[before];
    EXPECT_EQ(got.file, c.file) << "the very name pointer is handed on";
    // Both sides are compared as unsigned, so a mode with the sign bit set is shown as a positive
    // number: 0xFFFFFEFF rather than -257.
    EXPECT_EQ(static_cast<unsigned>(got.mode), static_cast<unsigned>(c.expected))
        << std::hex << "mode 0x" << static_cast<unsigned>(c.mode);
    EXPECT_EQ(handle, got.handle) << "the next dlopen's handle comes back unchanged";
}

INSTANTIATE_TEST_SUITE_P(Cases, HandedOn, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<mode_case>& param) {
                             // Builds the name from the row's description, one output character
                             // for each input character, so descriptions differing only in
                             // punctuation would collide.
                             std::string name;
                             for (const char* p = param.param.what; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// --- Names as arbitrary bytes ------------------------------------------------

// Hands each name with a mode to dlopen and compares what reaches the next
// dlopen with the model. Returns the number of mismatches (first few shown).
int check_against_model(const std::vector<std::string>& names, std::mt19937_64& rng) {
    const auto count = find_recorder_count();
    const auto calls = find_recorder_calls();
    // Returns 1 rather than 0, so the caller's check for zero mismatches fails too and a missing
    // recorder cannot pass as agreement.
    if (count == nullptr || calls == nullptr) {
        ADD_FAILURE() << "recorder not preloaded";
        return 1;
    }
    int mismatches = 0;
    for (const std::string& name : names) {
        // Keeps the low 32 bits of the draw, so any bit of the mode can be set, the sign bit and
        // bits without a name included.
        const int mode = static_cast<int>(static_cast<std::uint32_t>(rng()));
        const unsigned before = count();
        void* handle = dlopen(name.c_str(), mode);
        const recorded_call& got = calls()[before];
        // The model gets the same C string as dlopen, so both stop at the first NUL even where the
        // std::string is longer.
        const int expected = model::handed_on_mode(name.c_str(), mode);
        // Comparing with c_str() checks the address: name is not modified in between, so the
        // pointer stays the same.
        if (count() != before + 1 || got.file != name.c_str() || got.mode != expected ||
            got.handle != handle) {
            // Every mismatch is counted, but only the first five are reported, and with at most 80
            // bytes of the name, so that one broken rule does not flood the log with thousands of
            // entries.
            if (++mismatches <= 5) {
                ADD_FAILURE() << std::hex << "mode 0x" << static_cast<unsigned>(mode) << " handed on as 0x"
                              << static_cast<unsigned>(got.mode) << ", expected 0x"
                              << static_cast<unsigned>(expected) << " for a name of " << std::dec
                              << name.size() << " bytes: " << testing::PrintToString(name.substr(0, 80));
            }
        }
    }
    return mismatches;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t length) {
    // The distribution is over int because the standard does not allow character types there; each
    // value is narrowed to a byte afterwards.
    std::uniform_int_distribution<int> byte(1, 255);  // no NUL: it would end the name
    std::string s(length, '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    return s;
}

// The two substrings the tests plant in names or damage.
constexpr const char* patterns[] = {"libcrypto.so", "libssl.so"};

// A fixed seed keeps failures reproducible; LOADINTERPOSER_SEED picks another.
std::uint64_t seed() {
    const char* s = std::getenv("LOADINTERPOSER_SEED");
    // Base 0 lets the variable be decimal, octal with a leading 0, or hexadecimal with 0x.
    return s != nullptr ? std::strtoull(s, nullptr, 0) : 0x10ad1e7e5eedull;
}

TEST(Names, RandomBytesAndRandomModes) {
    std::mt19937_64 rng(seed());
    // Both ends are included, so empty names occur as well.
    std::uniform_int_distribution<std::size_t> length(0, 300);
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) {
        // Names and modes come from one generator: all names are drawn first, then one mode per
        // name during the check. Adding or removing a draw here changes everything after it for
        // the same seed.
        std::string name = random_bytes(rng, length(rng));
        // A quarter carry a pattern somewhere.
        if (rng() % 4 == 0) name.insert(rng() % (name.size() + 1), patterns[rng() % 2]);
        names.push_back(std::move(name));
    }
    EXPECT_EQ(check_against_model(names, rng), 0) << "seed " << seed();
}

TEST(Names, PatternAtEveryOffset) {
    // Each test offsets the seed by its own number, so the tests draw different streams while one
    // seed still reproduces them all.
    std::mt19937_64 rng(seed() + 1);
    std::vector<std::string> names;
    for (const char* pattern : patterns) {
        // One filler per pattern, so only the position varies between names.
        const std::string filler = random_bytes(rng, 96);
        // The bound includes the size itself, which appends the pattern: 97 positions per pattern,
        // 194 names in all.
        for (std::size_t at = 0; at <= filler.size(); ++at) {
            std::string name = filler;
            name.insert(at, pattern);
            names.push_back(name);
        }
    }
    EXPECT_EQ(check_against_model(names, rng), 0);
}

TEST(Names, NearMisses) {
    std::mt19937_64 rng(seed() + 2);
    std::vector<std::string> names;
    // Copies each pattern into a std::string, which the edits below need.
    for (const std::string pattern : patterns) {
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            // One byte changed, dropped, or case-flipped; the pattern cut short.
            for (const char replacement : {'.', 'X', '\x80', '\xff', '/'}) {
                std::string changed = pattern;
                // Putting '.' where the pattern already has one leaves it whole, so a few of these
                // names do match. That is fine, because the model decides what is expected for
                // each name.
                changed[i] = replacement;
                names.push_back("/usr/lib/" + changed + ".3");
            }
            std::string dropped = pattern;
            dropped.erase(i, 1);
            names.push_back(dropped);
            std::string flipped = pattern;
            // Flipping 0x20 changes the case of a letter, l to L; the dot, 0x2E, becomes the
            // control byte 0x0E.
            flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
            names.push_back(flipped);
            // Empty when i is 0, just as the tail below is empty for the last i; substr accepts a
            // start equal to the size.
            names.push_back(pattern.substr(0, i));
            names.push_back(pattern.substr(i + 1));
        }
        // Split in two by a NUL: the name ends at the NUL, so no match.
        for (std::size_t i = 1; i < pattern.size(); ++i) {
            // Starts from 1, so something is left before the NUL: split at 3, libssl.so reaches
            // dlopen as "lib".
            std::string split = pattern;
            // The form with a count and a character is needed, since a literal "\0" passed as a C
            // string would insert nothing.
            split.insert(i, 1, '\0');
            names.push_back(split);
        }
    }
    EXPECT_EQ(check_against_model(names, rng), 0);
}

TEST(Names, VeryLongNames) {
    std::mt19937_64 rng(seed() + 3);
    std::vector<std::string> names;
    // The sizes are spelled as std::size_t because a braced list in a range-for needs a single
    // type.
    for (const std::size_t size : {std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
        const std::string filler = random_bytes(rng, size);
        // Seven names per size: the filler alone, then each pattern at the end, at the start and
        // in the middle. With 4096 bytes the middle one starts at offset 2048.
        names.push_back(filler);
        for (const char* pattern : patterns) {
            names.push_back(filler + pattern);
            names.push_back(pattern + filler);
            names.push_back(filler.substr(0, size / 2) + pattern + filler.substr(size / 2));
        }
    }
    EXPECT_EQ(check_against_model(names, rng), 0);
}

TEST(Placement, DlopenBindsToTheInterposer) {
    Dl_info info{};
    // Taking the address of dlopen shows which definition the program's own reference resolves to,
    // which the tests above depend on.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&dlopen), &info), 0);
    EXPECT_NE(std::strstr(info.dli_fname, "libloadinterposer.so"), nullptr) << info.dli_fname;
}

}  // namespace

// Runs itself again with the interposer and the recorder preloaded, in that
// order, so the test needs no wrapper.
int main(int argc, char** argv) {
    // Comes before InitGoogleTest, which removes the flags it knows from argv. A result other than
    // 0 ends the program before any test has run.
    if (preload_self(argv, "LOADINTERPOSER_MODE_TEST", configured::interposer + ":" + configured::recorder) != 0)
        return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
