// What each dlopen call hands on to the next dlopen: the recorder fixture is
// preloaded right after the interposer and stands in for the platform, so the
// exact name pointer and mode that leave the interposer are visible.

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/recorder.hpp"

namespace {

// One row of the table. Where the name holds libssl.so or libcrypto.so, expected is mode with
// 0x100 cleared and 0x8 set, so 0x102 becomes 0xA and 0x1 becomes 0x9; in the other rows it equals
// mode.
struct mode_case {
    // Also becomes the test's name, so two rows must still differ once punctuation and spaces have
    // turned into underscores.
    const char* what;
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
    // Runs once before the first case. The lookup by name at run time leaves the pointers null
    // when the recorder is not loaded, instead of keeping the program from starting.
    static void SetUpTestSuite() {
        count = reinterpret_cast<recorder_count_fn>(dlsym(RTLD_DEFAULT, "recorder_count"));
        calls = reinterpret_cast<recorder_calls_fn>(dlsym(RTLD_DEFAULT, "recorder_calls"));
    }
    // Static because googletest builds a new fixture object for each case, while the lookup is
    // done once.
    static inline recorder_count_fn count = nullptr;
    static inline recorder_calls_fn calls = nullptr;
};

TEST_P(HandedOn, ExactModeSameNameSameHandle) {
    ASSERT_NE(count, nullptr) << "recorder not preloaded";
    const mode_case& c = GetParam();
    // The count before the call is also the index of the record that the call will add.
    const unsigned before = count();
    void* handle = dlopen(c.file, c.mode);
    // Fatal on purpose: the record at index before is only there to read if the call arrived.
    ASSERT_EQ(count(), before + 1) << "exactly one call reaches the next dlopen";
    const recorded_call& got = calls()[before];
    // For const char pointers EXPECT_EQ compares addresses, not text, so an equal copy of the name
    // would fail; the null row passes only if null arrives.
    EXPECT_EQ(got.file, c.file) << "the very name pointer is handed on";
    EXPECT_EQ(static_cast<unsigned>(got.mode), static_cast<unsigned>(c.expected))
        << std::hex << "mode 0x" << static_cast<unsigned>(c.mode);
    // The handle is compared but not required to be non-null, so a row does not depend on its
    // library being installed.
    EXPECT_EQ(handle, got.handle) << "the next dlopen's handle comes back unchanged";
}

INSTANTIATE_TEST_SUITE_P(Cases, HandedOn, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<mode_case>& param) {
                             // googletest accepts only letters, digits and underscores here: "mode
                             // zero" becomes mode_zero.
                             std::string name;
                             for (const char* p = param.param.what; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(Placement, DlopenBindsToTheInterposer) {
    Dl_info info{};
    // dladdr returns 0 on failure; otherwise it fills in the object that holds the address dlopen
    // resolved to in this program.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&dlopen), &info), 0);
    EXPECT_NE(std::strstr(info.dli_fname, "libloadinterposer.so"), nullptr) << info.dli_fname;
}

}  // namespace

// Runs itself again with the interposer and the recorder preloaded, in that
// order, so the test needs no wrapper.
int main(int argc, char** argv) {
    // The variable marks the second run: unset, the program prepares the environment and starts
    // itself over; set, it goes on to the tests. Without it the program would restart forever.
    if (std::getenv("LOADINTERPOSER_MODE_TEST") == nullptr) {
        setenv("LOADINTERPOSER_MODE_TEST", "1", 1);
        // The loader reads LD_PRELOAD only at program start, hence the restart. Any inherited
        // value is replaced, so nothing else comes between the two libraries.
        setenv("LD_PRELOAD", LOADINTERPOSER_LIBRARY ":" LOADINTERPOSER_RECORDER, 1);
        // Passes argv on before InitGoogleTest has removed its own flags, so a filter given to the
        // first run still reaches the second. execv returns only on failure.
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
