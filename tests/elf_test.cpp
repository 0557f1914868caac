// Properties of the built libloadinterposer.so, read from the file itself
// with binutils.

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

const std::string library = LOADINTERPOSER_LIBRARY;

std::string tool_output(const std::vector<std::string>& argv) {
    const auto r = process::run(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.output;
    return r.output;
}

// The instructions of one function, as "mnemonic operands  # annotation".
std::vector<std::string> instructions_of(const std::string& function) {
    const std::string listing = tool_output(
        {LOADINTERPOSER_OBJDUMP, "-d", "--no-show-raw-insn", "--disassemble=" + function, library});
    std::vector<std::string> result;
    std::istringstream lines(listing);
    const std::regex insn(R"(^\s*[0-9a-f]+:\t(.*)$)");
    for (std::string line; std::getline(lines, line);) {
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

    const std::regex register_jump(R"(^jmp\s+\*%r[a-z0-9]+\s*$)");
    const std::regex register_call(R"(^call\s+\*%)");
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

}  // namespace
