// SPDX-License-Identifier: MIT
// The version stamp in the built file: where it is and what it says.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/readelf.hpp"

namespace {

// Both tests find the same section through readelf. The first checks its header and that no
// segment lists it; the second cuts its raw bytes out of the file with the offset and size from
// that header. The path is defined before lib because lib is initialised from it.
const std::string library = elf::file_under_test(configured::interposer);
const elf::file lib{configured::readelf, library};

TEST(Stamp, SectionIsUnallocatedProgbitsAlignedToOne) {
    const auto stamp = lib.find_section("OmbelVersion");
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->type, "PROGBITS");
    EXPECT_EQ(stamp->flags, "");
    EXPECT_EQ(stamp->address, 0u);
    EXPECT_EQ(stamp->align, 1u);
    for (const auto& seg : lib.segments())
        for (const auto& name : seg.sections) EXPECT_NE(name, "OmbelVersion") << "mapped by " << seg.type;
}

TEST(Stamp, OneLineOfVersionDateAndTime) {
    const auto stamp = lib.find_section("OmbelVersion");
    ASSERT_TRUE(stamp.has_value());
    const std::string bytes = files::bytes(library).substr(stamp->offset, stamp->size);
    // The whole section must match, so it holds exactly one line and its newline. Month 13 or hour
    // 24 fails.
    const std::regex line(
        R"(^(\d+\.\d+\.\d+\.\d+) (0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01])/\d\d ([01]\d|2[0-3]):[0-5]\d:[0-5]\d\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(bytes, m, line)) << "stamp: '" << bytes << "'";
    EXPECT_EQ(m[1], configured::version);
}

}  // namespace
